// The front end's sequence; the only place that picks exit statuses.
#include "cli/frontend.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bench/threads.h"
#include "cli/interrupt.h"
#include "platform/sysinfo.h"

namespace cli {

namespace {

// Writes the whole text, retrying after EINTR and resuming after short writes. It stops silently
// on any other error or a zero-byte write.
void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int Main(const std::vector<std::string>& args, base::CancelToken& cancel, const Hooks& hooks) {
  Parsed parsed = ParseArgs(args);
  // Help and complaints go straight to the error descriptor, with status 0 or 2.
  if (parsed.kind != Parsed::Kind::Run) {
    writeAll(hooks.ErrFd, parsed.text);
    return parsed.ExitStatus();
  }
  Setup setup;
  setup.Opts = parsed.opts;
  Options& opt = setup.Opts;

  Logger logger(hooks.ErrFd,
                hooks.LogClock ? hooks.LogClock : Logger::Clock(std::chrono::system_clock::now));
  if (!opt.Log.empty()) {
    // A log file that cannot be opened ends the run with status 2. The message is written
    // directly, since no logger destination is settled yet.
    if (auto r = logger.OpenFile(opt.Log); !r) {
      writeAll(hooks.ErrFd, r.error().message() + "\n");
      return 2;
    }
  }
  base::Logf logf = logger.Func();

  opt.Name = NormalizeName(opt.Name);
  opt.Machine = NormalizeMachine(opt.Machine);
  int64_t logical = hooks.NumCPU ? hooks.NumCPU() : sysinfo::NumCPU();
  // The count is always resolved as "multi" from --threads. A result below 1 is logged and gives
  // status 1.
  auto threads = bench::ResolveThreads("multi", opt.Threads, logical);
  if (!threads) {
    logf(threads.error().message());
    return 1;
  }
  setup.Threads = *threads;

  std::optional<InterruptHandler> interrupt;
  // The handler is built only when the hook allows it and is destroyed when Main returns, on every
  // path.
  if (hooks.InstallInterrupt) interrupt.emplace(cancel);

  logf(Banner());

  if (opt.Host) {
    Getenv env = hooks.Env ? hooks.Env : Getenv([](const char* k) { return std::getenv(k); });
    setup.HostStatePath = opt.HostState;
    if (setup.HostStatePath.empty()) {
      auto path = DefaultHostStatePath(env);
      if (!path) {
        logf(path.error().message());
        return 1;
      }
      setup.HostStatePath = *path;
    }
    if (!hooks.HostSession) {
      logf("このビルドでは常設対戦を使えません");
      return 1;
    }
    // HostMode is set before HostSession runs, which takes it as the session's mode.
    setup.HostMode = opt.Ranked ? "ranked" : "live";
    auto started = hooks.HostSession(setup);
    if (!started) {
      logf(started.error().message());
      return 1;
    }
    // Host mode forces looping after the host session has started, whatever --loop said.
    opt.Loop = true;
    logf(HostModeLine(setup.HostMode, *started, opt.Server));
  }

  LoopConfig loop;
  loop.session = hooks.MakeSession(setup, logf, cancel);
  loop.loop = opt.Loop;
  loop.cancel = &cancel;
  loop.logf = logf;
  // An unset Now keeps the loop's steady clock. An empty Wait makes the loop wait on the cancel
  // token.
  if (hooks.Now) loop.now = hooks.Now;
  loop.wait = hooks.Wait;
  LoopEnd end = RunLoop(loop);
  // A failed loop returns its status, 1, after logging the error.
  if (end.Status != 0) {
    logf(end.Err->message());
    return end.Status;
  }
  // The interrupt thread is stopped before the log file is closed. This matches the order the
  // destructors use on the early returns.
  interrupt.reset();
  logger.Close();
  return 0;
}

}  // namespace cli
