// The reconnect loop and its back-off policy.
#include "cli/reconnect.h"

#include <algorithm>

#include "base/check.h"
#include "base/text.h"

namespace cli {

std::chrono::nanoseconds ChooseWait(std::chrono::nanoseconds delay,
                                    std::chrono::nanoseconds lasted) {
  return lasted > kLongSession ? kFirstDelay : delay;
}

std::chrono::nanoseconds NextDelay(std::chrono::nanoseconds wait) {
  return std::min(2 * wait, kMaxDelay);
}

LoopEnd RunLoop(const LoopConfig& cfg) {
  QCHECK(cfg.cancel != nullptr && cfg.session, "reconnect loop without session or cancel token");
  std::chrono::nanoseconds delay = kFirstDelay;
  base::Result<void> last;
  for (;;) {
    auto start = cfg.now();
    last = cfg.session();
    auto lasted = cfg.now() - start;
    if (!cfg.loop || cfg.cancel->Cancelled()) break;
    auto wait = ChooseWait(delay, lasted);
    if (cfg.logf) {
      std::string why = last.ok() ? "" : last.error().message();
      cfg.logf(base::Sprintf("%s  %s後につなぎ直します", why.c_str(),
                             base::FormatDuration(wait.count()).c_str()));
    }
    if (cfg.wait) {
      cfg.wait(wait);
    } else {
      cfg.cancel->WaitFor(wait);
    }
    delay = NextDelay(wait);
    // An interrupted wait still runs the next session: it fails at once on
    // the cancelled token and the check above ends the loop.
  }
  LoopEnd end;
  if (!last.ok() && !cfg.cancel->Cancelled()) {
    end.Status = 1;
    end.Err = last.error();
  }
  return end;
}

}  // namespace cli
