// The run loop. Workers share only read-only tables and two atomic counters;
// each keeps its own worker object and list of (chunk, value) items, merged
// by chunk number after the timed part.
#include "bench/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "bench/chain.h"
#include "bench/side_tasks.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct item {
  uint64_t idx;
  uint64_t val;
};

// start + d without overflow: a huge ordered duration means "no deadline".
Clock::time_point deadlineAfter(Clock::time_point start, int64_t durationNs) {
  auto since = start.time_since_epoch().count();
  using Rep = Clock::duration::rep;
  if (durationNs > 0 && since > std::numeric_limits<Rep>::max() - durationNs)
    return Clock::time_point::max();
  if (durationNs < 0 && since < std::numeric_limits<Rep>::min() - durationNs)
    return Clock::time_point::min();
  return start + std::chrono::nanoseconds(durationNs);
}

}  // namespace

RunResult Run(const base::CancelToken& ctx, const Workload& w, const Options& opt) {
  const int64_t threads = opt.Threads < 1 ? 1 : opt.Threads;
  if (auto* p = dynamic_cast<const Preparer*>(&w)) p->Prepare();
  const Hash seed = RunSeed(w.Name(), opt.Seed, opt.Run);

  std::atomic<uint64_t> claim{0};
  std::atomic<uint64_t> done{0};
  std::vector<std::vector<item>> lists(static_cast<size_t>(threads));
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(lists.size());
  for (auto& l : lists) {
    l.reserve(256);
    workers.push_back(w.NewWorker());
  }

  const auto start = Clock::now();
  const auto deadline = deadlineAfter(start, opt.Duration);
  StopSignal stop;
  auto side = startSideTasks(opt, done, start, stop);

  std::vector<std::thread> pool;
  pool.reserve(lists.size());
  for (size_t i = 0; i < lists.size(); i++) {
    pool.emplace_back([&, i] {
      Worker& worker = *workers[i];
      auto& list = lists[i];
      while (!ctx.Cancelled() && Clock::now() < deadline) {
        uint64_t idx = claim.fetch_add(1);
        uint64_t v = worker.Compute(w.ChunkParam(seed, idx));
        list.push_back({idx, v});
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  stop.Raise();
  auto readings = side->wait();

  const uint64_t n = claim.load();
  std::vector<uint64_t> values(n);
  for (const auto& l : lists)
    for (const auto& it : l) values[it.idx] = it.val;

  RunResult r;
  r.Workload = w.Name();
  r.Seed = opt.Seed;
  r.Run = opt.Run;
  r.Threads = threads;
  r.Duration = opt.Duration;
  r.Elapsed = elapsed;
  r.Chunks = n;
  // A run without chunks (or, impossibly, without elapsed time) has rate 0:
  // a NaN or infinity could not be sent and would cost the whole result.
  const double s =
      static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  r.Rate = (n == 0 || s <= 0) ? 0 : static_cast<double>(n) / s;
  r.FinalHash = Chain(w, values, seed).String();
  r.Values = std::move(values);
  r.Telemetry = std::move(readings);
  return r;
}

}  // namespace bench
