// Event execution with a writer of the test's own (slow or failing), the
// per-run log line, cancellation, the verdict report and the meter.
#include "agent/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/meter.h"

namespace {

using namespace std::chrono_literals;

// Collects what runEvent hands back to the test (log lines, messages the writer accepted, events
// the observer saw) behind one mutex, because the writer, observer and log callback can be called
// from threads other than the test's own.
struct recorder {
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<proto::Msg> written;
  std::vector<proto::Msg> observed;
  agent::Config cfg;
  recorder() {
    // Two threads, so that runs in mode "multi" report Threads == 2 in LogLinePerRun.
    cfg.Threads = 2;
    cfg.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
  }
  // The observer expects every event it gets to be the agent's own (Self) and keeps a copy of its
  // message; comparing observed with written shows how many samples never reached the writer.
  agent::observer observe() {
    return [this](const agent::Event& e) {
      EXPECT_TRUE(e.Self);
      std::lock_guard lock(mu);
      observed.push_back(e.Msg);
    };
  }
  // Each call sleeps for delay before doing anything else, standing in for a slow connection; with
  // fail set it returns an error and records nothing, so written holds only successful writes.
  agent::writeFn writer(std::chrono::milliseconds delay, bool fail = false) {
    return [this, delay, fail](const proto::Msg& m) -> base::Result<void> {
      std::this_thread::sleep_for(delay);
      if (fail) return base::Error("write: broken pipe");
      std::lock_guard lock(mu);
      written.push_back(m);
      return base::Ok();
    };
  }
};

// The start always names event hash-single with seed 99; durationNs is in nanoseconds, so
// 400'000'000 is a 400 ms run.
proto::Start start(int64_t runs, int64_t durationNs, std::string mode = "single") {
  proto::Start s;
  s.Event = {"hash-single", std::move(mode), "hash"};
  s.Seed = 99;
  s.Duration = durationNs;
  s.Runs = runs;
  return s;
}

// A write takes 250 ms while a run lasts 400 ms, so the writer can keep up with only some samples;
// the runs must still take their own time, with the surplus samples skipped rather than queued.
TEST(RunEvent, SlowServerGetsFewerSamplesButTheRunDoesNotWait) {
  recorder rec;
  base::CancelToken ctx;
  agent::meter m;
  auto t0 = std::chrono::steady_clock::now();
  auto r =
      agent::runEvent(ctx, rec.writer(250ms), rec.observe(), m, start(2, 400'000'000), rec.cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Runs.size(), 2u);
  // Elapsed is in nanoseconds; allowing up to twice the 400 ms duration catches a run that blocked
  // on the writer.
  for (const auto& rr : r->Runs)
    EXPECT_LT(rr.Elapsed, 400'000'000 + 400'000'000) << "a slow writer stalled the run";
  // Two runs plus at most one write in flight and the final drain.
  EXPECT_LT(took, 800ms + 1000ms);

  std::lock_guard lock(rec.mu);
  // Fewer writes than observed samples shows that samples were dropped while a write was in
  // flight, yet at least one got through.
  EXPECT_LT(rec.written.size(), rec.observed.size());
  ASSERT_FALSE(rec.written.empty());
  // Written samples must stay in order: a later run, or the same run with chunks and elapsed time
  // not going back.
  for (size_t i = 1; i < rec.written.size(); i++) {
    const auto& a = *rec.written[i - 1].Progress;
    const auto& b = *rec.written[i].Progress;
    ASSERT_TRUE(a.Run < b.Run ||
                (a.Run == b.Run && a.Chunks <= b.Chunks && a.Elapsed <= b.Elapsed));
  }
  const auto& last = *rec.written.back().Progress;
  // Run is a zero-based index, so 1 is the second of the two runs; its chunk count equals the
  // final one, so the closing sample is written even when earlier ones were dropped.
  EXPECT_EQ(last.Run, 1);
  EXPECT_EQ(last.Chunks, r->Runs.back().Chunks);
  EXPECT_EQ(last.Event, "hash-single");
  EXPECT_FALSE(last.Tele.has_value()) << "a stopped meter gives no telemetry";
}

// Every write returns an error, yet the event must still succeed and report its one run.
TEST(RunEvent, FailedWritesAreIgnored) {
  recorder rec;
  base::CancelToken ctx;
  agent::meter m;
  auto r =
      agent::runEvent(ctx, rec.writer(0ms, true), rec.observe(), m, start(1, 150'000'000), rec.cfg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Runs.size(), 1u);
}

TEST(RunEvent, LogLinePerRun) {
  recorder rec;
  base::CancelToken ctx;
  agent::meter m;
  auto r = agent::runEvent(ctx, rec.writer(0ms), rec.observe(), m, start(3, 100'000'000, "multi"),
                           rec.cfg);
  ASSERT_TRUE(r.ok());
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.logs.size(), 3u);
  // The run number in the line counts from 1 while Runs is indexed from 0; the rate is printed
  // with two decimals, as rendered here with snprintf.
  for (size_t i = 0; i < 3; i++) {
    const auto& rr = r->Runs[i];
    EXPECT_EQ(rr.Threads, 2);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.2f", rr.Rate);
    EXPECT_EQ(rec.logs[i], "  hash-single    " + std::to_string(i + 1) +
                               "/3回目: " + std::to_string(rr.Chunks) + " chunks  " + rate + "/s");
  }
}

// A helper thread waits for the first run's log line and then cancels 100 ms into the second 300
// ms run.
TEST(RunEvent, CancelInTheSecondRunReturnsTheContextError) {
  recorder rec;
  base::CancelToken ctx;
  agent::meter m;
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // Cancel once the first run has been logged.
    while (!stop) {
      {
        std::lock_guard lock(rec.mu);
        if (!rec.logs.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = agent::runEvent(ctx, rec.writer(0ms), rec.observe(), m, start(3, 300'000'000), rec.cfg);
  stop = true;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  // Three runs of 300 ms would take 900 ms; finishing sooner shows the second run was cut short
  // and the third never began.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  std::lock_guard lock(rec.mu);
  // Only the first run completed, so only its line was logged.
  EXPECT_EQ(rec.logs.size(), 1u);
  // The writer has finished: nothing is written after return.
  size_t n = rec.written.size();
  // The count staying the same across 50 ms shows no write was still pending after runEvent
  // returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.written.size(), n);
}

TEST(Report, Lines) {
  auto score = [](std::string name, double r0, double r1, int64_t winner, double margin,
                  std::string e0 = {}, std::string e1 = {}) {
    match::EventScore es;
    es.Event = std::move(name);
    es.Rate = {r0, r1};
    es.Winner = winner;
    es.Margin = margin;
    es.Errors = {std::move(e0), std::move(e1)};
    return es;
  };
  struct Case {
    const char* name;
    int64_t you;
    std::vector<match::EventScore> events;
    std::array<int64_t, 2> points;
    int64_t winner;
    std::vector<std::string> want;
  };
  // Rate, Points and Errors are ordered by player index and printed own side first: with you=1,
  // Rate {100, 150} reads 自分 150.00/s and Points {3, 1} reads 1-3. Only the own side's rejection
  // is logged, so "theirs" never appears. An event winner of -1 prints 勝者なし; an overall winner of
  // -1 is a draw, and any other value that is not you, such as 7 or -2, is a loss. Margin is
  // printed signed with two decimals, so -12.345 shows as -12.35%.
  const std::vector<Case> cases = {
      {"no events, draw", 0, {}, {1, 1}, -1, {"結果: 引き分け"}},
      {"you=1 wins an event",
       1,
       {score("hash-single", 100, 150, 1, 50)},
       {0, 1},
       1,
       {"  hash-single    勝ち  自分 150.00/s  相手 100.00/s  差 50.00%",
        "結果: 勝ち (勝ち点 1-0, points)"}},
      {"event without winner, own rejection",
       0,
       {score("prime-multi", 10, 10, -1, 0, "値が合わない", ""),
        score("hash-single", 3, 2, 1, -12.345, "", "theirs")},
       {3, 1},
       7,
       {"  prime-multi    勝者なし  自分 10.00/s  相手 10.00/s  差 0.00%",
        "    自分の結果は不受理: 値が合わない",
        "  hash-single    負け  自分 3.00/s  相手 2.00/s  差 -12.35%",
        "結果: 負け (勝ち点 3-1, points)"}},
      {"overall loss for you=1", 1, {}, {3, 1}, 0, {"結果: 負け (勝ち点 1-3, points)"}},
      {"negative overall winner other than -1 is a loss",
       0,
       {},
       {2, 2},
       -2,
       {"結果: 負け (勝ち点 2-2, points)"}},
      {"names pad by characters",
       0,
       {score("ハッシュ", 1, 2, 0, 1)},
       {1, 0},
       0,
       {"  ハッシュ" + std::string(11, ' ') + "勝ち  自分 1.00/s  相手 2.00/s  差 1.00%",
        "結果: 勝ち (勝ち点 1-0, points)"}},
  };
  // Names are padded to fifteen characters counted as characters, not bytes: hash-single (11) gets
  // 4 spaces and ハッシュ (4) gets 11.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    agent::Config cfg;
    cfg.Logf = [&](const std::string& l) { got.push_back(l); };
    proto::Verdict v;
    v.V.Events = c.events;
    v.V.Points = c.points;
    v.V.Winner = c.winner;
    v.V.By = "points";
    agent::report(c.you, cfg, v);
    EXPECT_EQ(got, c.want);
  }
}

// A sampler that counts its readings; fails or omits fields when asked.
class fakeSampler : public telemetry::Sampler {
 public:
  // reads is shared with the test and bumped on every Read, failing or not, so the test can see
  // the meter keeps polling a broken sampler.
  fakeSampler(std::atomic<int>& reads, bool fail, bool cpuOnly)
      : reads_(reads), fail_(fail), cpuOnly_(cpuOnly) {}
  std::string Name() const override { return "fake"; }
  base::Result<telemetry::Reading> Read() override {
    int n = ++reads_;
    if (fail_) return base::Error("no counters");
    telemetry::Reading r;
    // CPU grows with each reading (10, 20, 30, …); TempC is set to 0 so the tests can check that a
    // zero reading still counts as present.
    r.CPUPct = 10.0 * n;
    if (!cpuOnly_) {
      r.ClockMHz = 3000;
      r.TempC = 0;
    }
    return r;
  }

 private:
  std::atomic<int>& reads_;
  bool fail_, cpuOnly_;
};

TEST(Meter, Lifecycle) {
  std::atomic<int> reads{0};
  std::atomic<int> made{0};
  // made counts calls of the sampler factory, which shows whether start built a new sampler or
  // reused the running one.
  agent::meter m(
      [&] {
        ++made;
        return std::make_unique<fakeSampler>(reads, false, false);
      },
      50ms);
  EXPECT_EQ(m.get(), nullptr);
  m.halt();  // no effect when stopped
  m.start();
  EXPECT_EQ(m.get(), nullptr) << "no snapshot before the first tick";
  // 200 ms is about four ticks of 50 ms, enough for the first snapshot.
  std::this_thread::sleep_for(200ms);
  auto t = m.get();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->CPU.has_value());
  EXPECT_EQ(*t->MHz, 3000);
  // A temperature of 0 is kept as a value, not taken as missing.
  ASSERT_TRUE(t->TempC.has_value());
  EXPECT_EQ(*t->TempC, 0);
  m.start();  // running already: same task
  EXPECT_EQ(made.load(), 1);
  m.halt();
  // halt drops the snapshot at once, so get is null right after it.
  EXPECT_EQ(m.get(), nullptr);
  m.start();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(m.get(), nullptr) << "nothing of the earlier match survives";
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(m.get(), nullptr);
  m.halt();
}

TEST(Meter, PartialAndFailingSamplers) {
  std::atomic<int> reads{0};
  // This sampler fills only CPUPct, so the snapshot must carry CPU and leave MHz and TempC empty.
  agent::meter cpuOnly([&] { return std::make_unique<fakeSampler>(reads, false, true); }, 30ms);
  cpuOnly.start();
  std::this_thread::sleep_for(150ms);
  auto t = cpuOnly.get();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->CPU.has_value());
  EXPECT_FALSE(t->MHz.has_value());
  EXPECT_FALSE(t->TempC.has_value());

  std::atomic<int> failing{0};
  // Every Read fails; at 30 ms per tick the meter keeps trying but never publishes a snapshot.
  agent::meter broken([&] { return std::make_unique<fakeSampler>(failing, true, false); }, 30ms);
  broken.start();
  std::this_thread::sleep_for(150ms);
  EXPECT_GT(failing.load(), 2);
  EXPECT_EQ(broken.get(), nullptr);
}

}  // namespace
