// Tests of the reconnect loop: the back-off policy as a table, and the loop
// with a scripted session, a fake clock and a recording wait.
#include "cli/reconnect.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, Policy) {
  struct Case {
    nanoseconds delay, lasted, wait, next;
  } cases[] = {
      {5s, 0s, 5s, 10s},         {10s, 1s, 10s, 20s},  {20s, 0s, 20s, 40s}, {40s, 0s, 40s, 60s},
      {60s, 0s, 60s, 60s},       {60s, 60s, 60s, 60s},  // exactly a minute keeps the delay
      {40s, 61s, 5s, 10s},                              // longer restarts the series
      {60s, 60s + 1ns, 5s, 10s},
  };
  for (const auto& c : cases) {
    nanoseconds wait = cli::ChooseWait(c.delay, c.lasted);
    EXPECT_EQ(wait, c.wait) << c.delay.count() << " " << c.lasted.count();
    EXPECT_EQ(cli::NextDelay(wait), c.next) << c.delay.count();
  }
}

// A loop whose sessions take scripted lengths of fake time and fail with a
// scripted message; cancels the token after the last one.
struct Script {
  struct Step {
    nanoseconds lasts;
    const char* err;  // null: the session ends without error
  };
  std::vector<Step> steps;
  size_t next = 0;
  std::chrono::steady_clock::time_point clock{};
  std::vector<nanoseconds> waits;
  std::vector<std::string> log;
  base::CancelToken cancel;
  bool cancelAtEnd = true;

  cli::LoopConfig config(bool loop) {
    cli::LoopConfig c;
    c.loop = loop;
    c.cancel = &cancel;
    c.logf = [this](const std::string& m) { log.push_back(m); };
    c.now = [this] { return clock; };
    c.wait = [this](nanoseconds d) {
      waits.push_back(d);
      clock += d;
    };
    c.session = [this]() -> base::Result<void> {
      if (next >= steps.size()) {
        ADD_FAILURE() << "session run after the script ended";
        cancel.Cancel();
        return base::CancelToken::Err();
      }
      const Step& s = steps[next++];
      clock += s.lasts;
      if (next == steps.size() && cancelAtEnd) cancel.Cancel();
      if (s.err == nullptr) return base::Ok();
      return base::Error(s.err);
    };
    return c;
  }
};

TEST(Loop, BackoffSeriesAndLines) {
  Script s;
  const char* refused = "接続できない: dial tcp 127.0.0.1:1: connection refused";
  for (int i = 0; i < 7; i++) s.steps.push_back({0s, refused});
  s.steps.push_back({61s, "読み込み失敗: EOF"});  // a long session: back to 5 s
  s.steps.push_back({0s, refused});
  s.steps.push_back({60s, "読み込み失敗: EOF"});  // exactly a minute: keeps 10 s
  s.steps.push_back({0s, "context canceled"});    // interrupted: no more waits
  auto end = cli::RunLoop(s.config(true));
  EXPECT_EQ(end.Status, 0);
  EXPECT_FALSE(end.Err);
  std::vector<nanoseconds> want = {5s, 10s, 20s, 40s, 60s, 60s, 60s, 5s, 10s, 20s};
  EXPECT_EQ(s.waits, want);
  std::vector<std::string> lines = {
      std::string(refused) + "  5s後につなぎ直します",
      std::string(refused) + "  10s後につなぎ直します",
      std::string(refused) + "  20s後につなぎ直します",
      std::string(refused) + "  40s後につなぎ直します",
      std::string(refused) + "  1m0s後につなぎ直します",
      std::string(refused) + "  1m0s後につなぎ直します",
      std::string(refused) + "  1m0s後につなぎ直します",
      "読み込み失敗: EOF  5s後につなぎ直します",
      std::string(refused) + "  10s後につなぎ直します",
      "読み込み失敗: EOF  20s後につなぎ直します",
  };
  EXPECT_EQ(s.log, lines);
  EXPECT_EQ(s.next, s.steps.size());
}

TEST(Loop, WithoutLooping) {
  {  // an error ends with status 1 and the error for main to log
    Script s;
    s.cancelAtEnd = false;
    s.steps = {{0s, "接続できない: refused"}};
    auto end = cli::RunLoop(s.config(false));
    EXPECT_EQ(end.Status, 1);
    ASSERT_TRUE(end.Err);
    EXPECT_EQ(end.Err->message(), "接続できない: refused");
    EXPECT_TRUE(s.log.empty());
    EXPECT_TRUE(s.waits.empty());
  }
  {  // after a verdict
    Script s;
    s.cancelAtEnd = false;
    s.steps = {{90s, nullptr}};
    auto end = cli::RunLoop(s.config(false));
    EXPECT_EQ(end.Status, 0);
    EXPECT_EQ(s.next, 1u);
  }
  {  // interrupted: the session's error is not a failure
    Script s;
    s.steps = {{1s, "context canceled"}};
    auto end = cli::RunLoop(s.config(false));
    EXPECT_EQ(end.Status, 0);
    EXPECT_FALSE(end.Err);
  }
}

TEST(Loop, SessionEndingWithoutError) {
  Script s;
  s.steps = {{0s, nullptr}, {0s, nullptr}};
  auto end = cli::RunLoop(s.config(true));
  EXPECT_EQ(end.Status, 0);
  EXPECT_EQ(s.log, std::vector<std::string>{"  5s後につなぎ直します"});
}

TEST(Loop, InterruptEndsRealWaitAtOnce) {
  // The default wait is the token's: an interrupt 50 ms into a 5 s back-off
  // ends it, the next session sees the cancelled token, and the loop ends.
  base::CancelToken cancel;
  int sessions = 0;
  cli::LoopConfig c;
  c.loop = true;
  c.cancel = &cancel;
  c.session = [&]() -> base::Result<void> {
    sessions++;
    if (cancel.Cancelled()) return base::CancelToken::Err();
    return base::Error("接続できない: refused");
  };
  auto t0 = std::chrono::steady_clock::now();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  auto end = cli::RunLoop(c);
  auto took = std::chrono::steady_clock::now() - t0;
  interrupter.join();
  EXPECT_EQ(end.Status, 0);
  EXPECT_EQ(sessions, 2);
  EXPECT_LT(took, 1s);
}

}  // namespace
