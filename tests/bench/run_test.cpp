// The run loop: values in chunk order whatever the thread count, the chain
// over them, the rate, the deadline, cancellation and the side tasks.
#include "bench/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bench/chain.h"

namespace {

// A cheap workload whose value is a fixed function of the parameter, so a
// test can recompute every value; each chunk takes a little time.
class mixWorkload final : public bench::Workload {
 public:
  explicit mixWorkload(int spinMicros = 50) : spin_(spinMicros) {}
  uint64_t ChunkParam(const bench::Hash& seed, uint64_t idx) const override {
    return bench::PlainChunkParam(seed, idx);
  }
  std::string Name() const override { return "mix/v1"; }
  std::unique_ptr<bench::Worker> NewWorker() const override {
    return std::make_unique<worker>(spin_);
  }
  // Computed from a copy, so the caller's parameter is left unchanged. It is static so
  // expectConsistent can recompute expected values without a worker.
  static uint64_t value(uint64_t p) {
    uint64_t s = p;
    return bench::splitmix64(s) ^ 0x5555;
  }

 private:
  struct worker final : bench::Worker {
    explicit worker(int spin) : spin_(spin) {}
    uint64_t Compute(uint64_t p) override {
      auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_);
      // Busy-waits instead of sleeping, so each chunk costs real CPU time on its thread.
      while (std::chrono::steady_clock::now() < end) {
      }
      return value(p);
    }
    int spin_;
  };
  int spin_;
};

// Checks a run against an independent recomputation: one value per chunk, each equal to value() of
// the chunk parameter derived from the run seed, and a final hash equal to the chain over those
// values. A failed ASSERT here returns only from this helper.
void expectConsistent(const bench::RunResult& r, const bench::Workload& w, uint64_t seed,
                      int64_t run) {
  ASSERT_EQ(r.Values.size(), r.Chunks);
  bench::Hash rs = bench::RunSeed(w.Name(), seed, run);
  for (uint64_t i = 0; i < r.Chunks; i++)
    ASSERT_EQ(r.Values[i], mixWorkload::value(w.ChunkParam(rs, i))) << i;
  EXPECT_EQ(r.FinalHash, bench::Chain(w, r.Values, rs).String());
}

// The same seed and run index must give the same values in chunk order with 1 and with 4 threads.
// The rate is chunks per second of elapsed time: for example, 100 chunks in 0.05 s gives 2000.
TEST(Run, SameValuesWithOneAndManyThreads) {
  base::CancelToken ctx;
  mixWorkload w;
  for (int64_t threads : {1, 4}) {
    bench::Options opt;
    opt.Seed = 0xFEDCBA9876543210ULL;  // above 2^63
    opt.Run = 2;
    opt.Threads = threads;
    opt.Duration = 50'000'000;
    auto r = bench::Run(ctx, w, opt);
    EXPECT_EQ(r.Threads, threads);
    EXPECT_EQ(r.Workload, "mix/v1");
    EXPECT_EQ(r.Seed, opt.Seed);
    EXPECT_EQ(r.Run, 2);
    EXPECT_EQ(r.Duration, opt.Duration);
    EXPECT_GT(r.Chunks, 0u);
    // Elapsed is never shorter than the ordered duration, so a run ends only after its deadline
    // has passed.
    EXPECT_GE(r.Elapsed, opt.Duration);
    double s = static_cast<double>(r.Elapsed) / 1e9;
    EXPECT_NEAR(r.Rate, static_cast<double>(r.Chunks) / s, 1e-6 * r.Rate);
    expectConsistent(r, w, opt.Seed, opt.Run);
  }
}

// Durations of zero, negative or INT64_MIN all run no chunk. The rate is 0, a thread count of 0 is
// reported as 1, and the final hash is the run seed's text, since a chain over no values is the
// seed.
TEST(Run, NoChunksGivesRateZeroAndSeedAsHash) {
  base::CancelToken ctx;
  mixWorkload w;
  for (int64_t d : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
    bench::Options opt;
    opt.Seed = 9;
    opt.Threads = 0;
    opt.Duration = d;
    auto r = bench::Run(ctx, w, opt);
    EXPECT_EQ(r.Chunks, 0u);
    EXPECT_TRUE(r.Values.empty());
    EXPECT_EQ(r.Rate, 0.0);
    EXPECT_EQ(r.Threads, 1);
    EXPECT_EQ(r.FinalHash, bench::RunSeed("mix/v1", 9, 0).String());
  }
}

TEST(Run, CancelledContextStopsWorkers) {
  mixWorkload w;
  {
    base::CancelToken ctx;
    // A token cancelled before the run starts yields no chunks, even with a ten-second duration.
    ctx.Cancel();
    bench::Options opt;
    opt.Duration = 10'000'000'000;
    auto r = bench::Run(ctx, w, opt);
    EXPECT_EQ(r.Chunks, 0u);
  }
  {
    // A huge ordered duration has no deadline; the interrupt ends it.
    base::CancelToken ctx;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ctx.Cancel();
    });
    bench::Options opt;
    opt.Threads = 2;
    opt.Duration = INT64_MAX;
    auto start = std::chrono::steady_clock::now();
    auto r = bench::Run(ctx, w, opt);
    canceller.join();
    // The five-second bound shows the cancel ended the run. The chunks finished before it still
    // form a consistent result with values, count and hash matching.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GT(r.Chunks, 0u);
    expectConsistent(r, w, 0, 0);
  }
}

// Counts and times in the reports never decrease, and the last report carries the final chunk
// count. A 350 ms run is expected to give between two and five reports.
TEST(Run, ProgressReportsEndWithTheFinalCount) {
  base::CancelToken ctx;
  mixWorkload w;
  std::mutex mu;
  std::vector<std::pair<uint64_t, int64_t>> reports;
  bench::Options opt;
  opt.Threads = 2;
  opt.Duration = 350'000'000;
  opt.OnProgress = [&](uint64_t chunks, int64_t elapsed) {
    std::lock_guard lock(mu);
    reports.emplace_back(chunks, elapsed);
  };
  auto r = bench::Run(ctx, w, opt);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LE(reports.size(), 5u);
  for (size_t i = 1; i < reports.size(); i++) {
    EXPECT_GE(reports[i].first, reports[i - 1].first);
    EXPECT_GE(reports[i].second, reports[i - 1].second);
  }
  EXPECT_EQ(reports.back().first, r.Chunks);
  // The last report's time may be equal to or past the run's Elapsed.
  EXPECT_GE(reports.back().second, r.Elapsed);

  // A run that ends within 100 ms gets exactly one report: the final one.
  reports.clear();
  opt.Duration = 10'000'000;
  r = bench::Run(ctx, w, opt);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, r.Chunks);
}

// Counts its reads and either fails every time or returns a fixed CPU reading whose timestamp the
// run overwrites.
class fakeSampler final : public telemetry::Sampler {
 public:
  explicit fakeSampler(bool fail) : fail_(fail) {}
  std::string Name() const override { return "fake"; }
  base::Result<telemetry::Reading> Read() override {
    reads++;
    if (fail_) return base::Error("no sample");
    telemetry::Reading r;
    r.At = 123456;  // replaced by the run's own time
    r.CPUPct = 50;
    return r;
  }
  std::atomic<int> reads{0};

 private:
  bool fail_;
};

// With a 20 ms interval over a 120 ms run, at least two readings come back. Each is stamped by the
// run's clock, in strictly increasing order, and no later than 50 ms past Elapsed.
TEST(Run, SamplingTaskKeepsReadingsInTimeOrder) {
  base::CancelToken ctx;
  mixWorkload w;
  fakeSampler ok(false), failing(true);
  bench::Options opt;
  opt.Duration = 120'000'000;
  opt.SampleEvery = 20'000'000;
  opt.Sampler = &ok;
  auto r = bench::Run(ctx, w, opt);
  ASSERT_GE(r.Telemetry.size(), 2u);
  for (size_t i = 0; i < r.Telemetry.size(); i++) {
    EXPECT_EQ(r.Telemetry[i].CPUPct, 50.0);
    EXPECT_LE(r.Telemetry[i].At, r.Elapsed + 50'000'000);
    if (i > 0) {
      EXPECT_GT(r.Telemetry[i].At, r.Telemetry[i - 1].At);
    }
  }
  opt.Sampler = &failing;
  r = bench::Run(ctx, w, opt);
  // A failing sampler is still polled repeatedly, but its errors only leave Telemetry empty; the
  // run itself goes on.
  EXPECT_GE(failing.reads.load(), 2);
  EXPECT_TRUE(r.Telemetry.empty());
}

}  // namespace
