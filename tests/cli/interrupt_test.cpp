// Tests of the interrupt handler: SIGINT and SIGTERM sent to the process
// cancel the token promptly, outside signal context, and a second signal
// changes nothing.
#include "cli/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

TEST(Interrupt, SignalsCancelTheToken) {
  for (int sig : {SIGINT, SIGTERM}) {
    base::CancelToken token;
    std::atomic<bool> callbackRan{false};
    base::CancelScope scope(token, [&] {
      // Runs on the delivery thread: ordinary code such as locks is fine.
      static std::mutex mu;
      std::lock_guard lock(mu);
      callbackRan = true;
    });
    {
      cli::InterruptHandler handler(token);
      // A thread started after the handler inherits the blocked signals.
      std::thread worker([] { std::this_thread::sleep_for(20ms); });
      auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_TRUE(token.WaitFor(2s));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
      ASSERT_EQ(::kill(::getpid(), sig), 0);  // a second interrupt has no effect
      worker.join();
      // Let the handler take the second signal before it is released.
      for (int i = 0; i < 1000 && pending(sig); i++) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(pending(sig));
    }
    EXPECT_TRUE(callbackRan);
    EXPECT_TRUE(token.Cancelled());
  }
}

TEST(Interrupt, ReleaseWithoutSignal) {
  base::CancelToken token;
  { cli::InterruptHandler handler(token); }
  EXPECT_FALSE(token.Cancelled());
}

}  // namespace
