// Both workloads through the real run loop: 1 and 2 threads give the same
// value for every chunk both runs completed, equal to a direct Compute.
#include "bench/run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bench/chain.h"
#include "workloads/compress.h"
#include "workloads/web.h"

namespace {

// Runs each workload twice with the same seed and run number, once on one thread and once on two.
// Values are compared only over the prefix both runs finished, because the duration bound can let
// the two runs complete different numbers of chunks.
TEST(RunLoop, ThreadCountNeverReachesAValue) {
  workloads::CompressWorkload compress;
  workloads::WebWorkload web;
  for (const bench::Workload* w : {static_cast<const bench::Workload*>(&compress),
                                   static_cast<const bench::Workload*>(&web)}) {
    base::CancelToken ctx;
    bench::Options opt;
    opt.Seed = 0xFEEDFACECAFEBEEFULL;
    opt.Run = 2;
    opt.Duration = 100'000'000;
    opt.Threads = 1;
    bench::RunResult one = bench::Run(ctx, *w, opt);
    opt.Threads = 2;
    bench::RunResult two = bench::Run(ctx, *w, opt);
    size_t n = std::min(one.Values.size(), two.Values.size());
    ASSERT_GE(n, 1u) << w->Name();
    // Rebuilds the run's seed from the name, seed and run number, so a fresh worker can recompute
    // the first three chunks directly and match them against the run loop's values.
    bench::Hash seed = bench::RunSeed(w->Name(), opt.Seed, opt.Run);
    auto worker = w->NewWorker();
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(one.Values[i], two.Values[i]) << w->Name() << " chunk " << i;
      if (i < 3) {
        EXPECT_EQ(one.Values[i], worker->Compute(w->ChunkParam(seed, i)))
            << w->Name() << " chunk " << i;
      }
    }
    // The final hashes are compared only when both runs produced the same number of values.
    if (one.Values.size() == two.Values.size()) {
      EXPECT_EQ(one.FinalHash, two.FinalHash);
    }
  }
}

}  // namespace
