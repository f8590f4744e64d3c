// prime/v1: the definition's reference counts, the band mapping, and the
// worker's fast sieve against the definition and an independent prime count.
#include "workloads/prime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/cancel.h"
#include "bench/chain.h"
#include "bench/run.h"

namespace {

using workloads::countOddPrimes;
using workloads::NewPrimeWorkload;
using workloads::oddPrimesUpTo;

constexpr uint64_t kLo = 10000000000;
constexpr uint64_t kBand = 10000000000;
constexpr uint64_t kSpan = 1048576;
constexpr uint64_t kSegs = 8;

const workloads::PrimeWorkload& registered() {
  static const auto w = NewPrimeWorkload(kLo, kBand, kSpan, kSegs);
  return *w;
}

// The definition of a chunk: countOddPrimes segment by segment.
uint64_t definitionCount(const workloads::PrimeWorkload& w, uint64_t p) {
  std::vector<uint8_t> buf(w.span() / 2);
  uint64_t total = 0;
  for (uint64_t i = 0; i < w.segs(); i++)
    total += countOddPrimes(p + i * w.span(), w.span(), w.base(), buf.data());
  return total;
}

// An independent count of the odd primes in [from, to): trial-division
// primes up to sqrt(to), then one flag per integer of the range.
uint64_t independentCount(uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  const auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(to))) + 1;
  std::vector<uint64_t> small;
  for (uint64_t d = 2; d <= root; d++) {
    bool prime = true;
    for (uint64_t e : small) {
      if (e * e > d) break;
      if (d % e == 0) {
        prime = false;
        break;
      }
    }
    if (prime) small.push_back(d);
  }
  std::vector<bool> composite(to - from, false);
  for (uint64_t d : small) {
    uint64_t m = std::max(d * d, (from + d - 1) / d * d);
    for (; m < to; m += d) composite[m - from] = true;
  }
  uint64_t count = 0;
  for (uint64_t x = from; x < to; x++)
    if (x >= 3 && (x & 1) && !composite[x - from]) count++;
  return count;
}

TEST(OddPrimesUpTo, SmallLimits) {
  EXPECT_TRUE(oddPrimesUpTo(0).empty());
  EXPECT_TRUE(oddPrimesUpTo(2).empty());
  EXPECT_EQ(oddPrimesUpTo(3), (std::vector<uint32_t>{3}));
  EXPECT_EQ(oddPrimesUpTo(9), (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(oddPrimesUpTo(49),
            (std::vector<uint32_t>{3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47}));
  EXPECT_EQ(oddPrimesUpTo(100000).size(), independentCount(0, 100001));
}

TEST(CountOddPrimes, DefinitionCases) {
  const auto base = oddPrimesUpTo(1000);
  std::vector<uint8_t> buf(1 << 16);
  struct Case {
    uint64_t start, span, want;
  } cases[] = {
      {0, 10, 3},    // 3, 5, 7: 1 is excluded and 9 is marked
      {0, 2, 0},     // only 1
      {0, 100, 24},  // odd primes below 100
      {2, 2, 1},     // 3 lies inside its own segment and is not marked
      {90, 10, 1},   // 97
      {1000000, 1000, 75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countOddPrimes(c.start, c.span, base, buf.data()), c.want)
        << c.start << "+" << c.span;
    EXPECT_EQ(c.want, independentCount(c.start, c.start + c.span)) << c.start;
  }
  // Past the reach of its base list the definition keeps counting
  // composites whose factors are all missing: 9 and 15 count with base {}.
  const std::vector<uint32_t> none;
  EXPECT_EQ(countOddPrimes(0, 16, none, buf.data()), 7u);  // 3 5 7 9 11 13 15
}

TEST(PrimeWorkload, RegisteredInstance) {
  const auto& w = registered();
  EXPECT_EQ(w.Name(), "prime/v1");
  ASSERT_EQ(w.base().size(), 13133u);
  EXPECT_EQ(w.base().back(), 141443u);
  EXPECT_EQ(w.NewWorker()->Compute(10000000000), 364537u);
}

TEST(PrimeWorkload, ChunkParamIsEvenAndInBand) {
  struct Case {
    uint64_t lo, band;
  } cases[] = {{kLo, kBand}, {0, 1}, {100, 3}, {1000, 2}, {0, UINT64_MAX}};
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    auto w = NewPrimeWorkload(c.lo, c.band, 2, 1);
    bench::Hash seed;
    for (auto& b : seed.b) b = static_cast<uint8_t>(rng());
    for (uint64_t idx = 0; idx < 200; idx++) {
      const uint64_t p = w->ChunkParam(seed, idx);
      EXPECT_EQ(p % 2, 0u);
      EXPECT_GE(p, c.lo);
      EXPECT_LE(p - c.lo, c.band - 1);
      EXPECT_EQ(p, (c.lo + bench::PlainChunkParam(seed, idx) % c.band) & ~uint64_t{1});
    }
  }
}

// Random starts from the band: the worker, the definition and an
// independent count agree.
TEST(PrimeWorkload, ComputeMatchesIndependentCount) {
  const auto& w = registered();
  auto worker = w.NewWorker();
  const bench::Hash seed = bench::RunSeed(w.Name(), 20261216, 0);
  for (uint64_t idx = 0; idx < 3; idx++) {
    const uint64_t p = w.ChunkParam(seed, idx);
    const uint64_t got = worker->Compute(p);
    EXPECT_EQ(got, definitionCount(w, p)) << p;
    EXPECT_EQ(got, independentCount(p, p + kSpan * kSegs)) << p;
  }
  // The band's ends, where the largest base primes start marking.
  for (uint64_t p : {kLo, kLo + kBand - 2})
    EXPECT_EQ(worker->Compute(p), definitionCount(w, p)) << p;
}

// Smaller instances put every boundary of the worker's sieve in reach:
// primes whose square falls inside a chunk, chunks shorter than a prime's
// step or than 30, several blocks per residue plane, starts on either side
// of 47 * 47 (below it the worker takes the definition's own path), and
// starts beyond the base list's reach, where the count includes composites.
TEST(PrimeWorkload, SmallInstancesMatchDefinition) {
  struct Case {
    uint64_t lo, band, span, segs;
    std::vector<uint64_t> starts;
    bool exact;  // the base list covers the range: also a true prime count
  } cases[] = {
      {0, 2, 10, 1, {0}, true},
      {0, 100, 2, 50, {0, 2, 98}, true},
      {0, 4000, 64, 7, {0, 2208, 2210, 2212, 3000, 3998}, true},
      {2210, 10, 2, 3, {2210, 2218}, true},
      {2210, 100, 4, 1, {2210, 2240, 2308}, true},
      {2210, 10, 1 << 20, 8, {2210}, true},                 // base primes inside the range
      {1000000, 1000000, 64, 2, {1017954, 1018080}, true},  // 1009^2 last, first
      {1000000, 1000000, 16384, 8, {1000000, 1100000, 1999998}, true},
      {1 << 20, 1 << 20, 65542, 3, {1 << 20, 1500000}, true},
      {1000000000, 1000, 65536, 8, {1000000000, 1000000998}, true},
      {4000000000, 1000000, 131072, 16, {4000000000, 4000999998}, true},
      {3000, 10, 30, 4, {40000000, 40000002}, false},
      {1000000, 1000, 40000, 2, {900000000}, false},
  };
  for (const auto& c : cases) {
    auto w = NewPrimeWorkload(c.lo, c.band, c.span, c.segs);
    auto a = w->NewWorker();
    auto b = w->NewWorker();
    for (uint64_t p : c.starts) {
      const uint64_t want = definitionCount(*w, p);
      EXPECT_EQ(a->Compute(p), want) << c.lo << "/" << c.span << "/" << c.segs << " at " << p;
      if (c.exact) {
        EXPECT_EQ(want, independentCount(p, p + c.span * c.segs)) << p;
      }
    }
    // A worker's earlier chunks never reach a later value.
    for (auto it = c.starts.rbegin(); it != c.starts.rend(); ++it)
      EXPECT_EQ(b->Compute(*it), definitionCount(*w, *it)) << *it;
  }
}

// Every even start modulo 30 and chunk lengths around multiples of 30: the
// first and last integers of each residue class in the range.
TEST(PrimeWorkload, EveryStartResidue) {
  for (uint64_t span : {2, 30, 32, 60, 62}) {
    auto w = NewPrimeWorkload(100000, 100000, span, 3);
    auto worker = w->NewWorker();
    for (uint64_t p = 100000; p < 100000 + 60; p += 2) {
      const uint64_t want = independentCount(p, p + 3 * span);
      EXPECT_EQ(worker->Compute(p), want) << span << " at " << p;
      EXPECT_EQ(definitionCount(*w, p), want) << span << " at " << p;
    }
  }
}

TEST(PrimeWorkload, SameValuesOnOneAndTwoThreads) {
  const auto w = NewPrimeWorkload(1000000, 1000000000, 16384, 8);
  base::CancelToken ctx;
  bench::Options opt;
  opt.Seed = 42;
  opt.Duration = 50'000'000;
  opt.Threads = 1;
  const auto one = bench::Run(ctx, *w, opt);
  opt.Threads = 2;
  const auto two = bench::Run(ctx, *w, opt);
  ASSERT_GT(one.Chunks, 0u);
  ASSERT_GT(two.Chunks, 0u);
  const auto n = std::min(one.Chunks, two.Chunks);
  for (uint64_t i = 0; i < n; i++) EXPECT_EQ(one.Values[i], two.Values[i]) << i;
  const bench::Hash seed = bench::RunSeed(w->Name(), 42, 0);
  for (uint64_t i : {uint64_t{0}, n - 1})
    EXPECT_EQ(one.Values[i], definitionCount(*w, w->ChunkParam(seed, i))) << i;
}

TEST(PrimeWorkloadDeathTest, WrongConstantsStop) {
  const char* msg = "prime: lo と span は偶数、span・band・segs は正であること";
  EXPECT_DEATH(NewPrimeWorkload(1, 10, 2, 1), msg);
  EXPECT_DEATH(NewPrimeWorkload(0, 10, 3, 1), msg);
  EXPECT_DEATH(NewPrimeWorkload(0, 10, 0, 1), msg);
  EXPECT_DEATH(NewPrimeWorkload(0, 0, 2, 1), msg);
  EXPECT_DEATH(NewPrimeWorkload(0, 10, 2, 0), msg);
}

}  // namespace
