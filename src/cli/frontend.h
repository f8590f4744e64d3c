// The front end's whole start-up and end, from the arguments to the exit
// status: options, log destination, names, threads, interrupt, banner, host
// mode and the reconnect loop. main supplies the session (and, for host
// mode, the host session) as functions, so this library never depends on
// the session driver.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "cli/logger.h"
#include "cli/options.h"
#include "cli/reconnect.h"
#include "cli/startup.h"

namespace cli {

// What start-up settled, for filling the session configuration.
struct Setup {
  Options Opts;               // Name and Machine normalised; Loop forced on in host mode
  int64_t Threads = 0;        // resolved thread count of many-thread events
  std::string HostMode;       // "live" or "ranked" in host mode, else empty
  std::string HostStatePath;  // host mode only
};

struct Hooks {
  // Host mode: loads or creates the host session for Setup's path, server,
  // name and machine, takes Setup's HostMode as the session's mode (already
  // set when this is called), and gives the session's start time. Its error is logged and ends
  // the process with status 1. Unset: host mode is refused the same way.
  std::function<base::Result<std::chrono::system_clock::time_point>(const Setup&)> HostSession;
  // Builds the session runner once start-up is done (configuration from
  // Setup, the logger's function, the process-wide token). Required.
  std::function<SessionFn(const Setup&, const base::Logf&, base::CancelToken&)> MakeSession;

  // Seams for tests; the defaults are the real ones.
  int ErrFd = 2;
  std::function<int64_t()> NumCPU;  // default sysinfo::NumCPU
  Getenv Env;                       // default std::getenv
  bool InstallInterrupt = true;
  Logger::Clock LogClock;                                      // default system clock
  std::function<std::chrono::steady_clock::time_point()> Now;  // loop clock
  std::function<void(std::chrono::nanoseconds)> Wait;          // loop wait
};

// Runs the agent; returns the exit status (0, 1 or 2).
int Main(const std::vector<std::string>& args, base::CancelToken& cancel, const Hooks& hooks);

}  // namespace cli
