// Interrupt handling for the front end: SIGINT and SIGTERM cancel one
// process-wide cancellation token. The signals are taken by a dedicated
// thread with sigwait, so the cancellation (and every callback it runs)
// happens in ordinary thread context, never inside a signal handler.
#pragma once

#include <atomic>
#include <thread>

#include "base/cancel.h"

namespace cli {

class InterruptHandler {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, which every thread
  // started later inherits: construct it before any other thread exists.
  explicit InterruptHandler(base::CancelToken& token);
  // Stops the delivery thread. The signals stay blocked, so an interrupt
  // while the process ends has no effect.
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  void run();

  base::CancelToken& token_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace cli
