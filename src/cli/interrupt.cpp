// The signal thread behind InterruptHandler.
#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>

namespace cli {

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptHandler::InterruptHandler(base::CancelToken& token) : token_(token) {
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { run(); });
}

InterruptHandler::~InterruptHandler() {
  stopping_.store(true, std::memory_order_release);
  // Wakes the thread's sigwait; the flag tells it this is no interrupt.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void InterruptHandler::run() {
  sigset_t set = interruptSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load(std::memory_order_acquire)) return;
    // Later interrupts find the token cancelled already and change nothing.
    token_.Cancel();
  }
}

}  // namespace cli
