// The reconnect loop of the front end: runs one session, or, when looping,
// runs sessions again and again with a back-off of 5 s doubling to 60 s,
// back to 5 s after a session that lasted more than a minute. The session,
// the clock and the wait are functions so tests need no server and no sleep.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"

namespace cli {

inline constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(60);
// A session longer than this restarts the series at kFirstDelay.
inline constexpr std::chrono::nanoseconds kLongSession = std::chrono::seconds(60);

// The wait before the next session, given the current back-off delay and how
// long the session that just ended lasted.
std::chrono::nanoseconds ChooseWait(std::chrono::nanoseconds delay,
                                    std::chrono::nanoseconds lasted);
// The back-off delay after a wait: twice the wait, at most kMaxDelay.
std::chrono::nanoseconds NextDelay(std::chrono::nanoseconds wait);

// One session from dial to its end; the error says why it ended (none after
// a verdict without looping).
using SessionFn = std::function<base::Result<void>()>;

struct LoopConfig {
  SessionFn session;
  bool loop = false;
  base::CancelToken* cancel = nullptr;  // the process-wide token; required
  base::Logf logf;
  // Monotonic clock for session lengths.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Waits d or until the interrupt; empty means cancel->WaitFor.
  std::function<void(std::chrono::nanoseconds d)> wait;
};

// How the loop ended: Status 0, or 1 with the error main logs before ending.
struct LoopEnd {
  int Status = 0;
  std::optional<base::Error> Err;
};

LoopEnd RunLoop(const LoopConfig& cfg);

}  // namespace cli
