// prime/v1: the definition of a chunk's count (countOddPrimes), the base
// primes, the band mapping of chunk parameters and the worker, which takes
// the fast sieve whenever it provably gives the definition's count.
#include "workloads/prime.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/check.h"
#include "bench/chain.h"
#include "workloads/prime_sieve.h"

namespace workloads {
namespace {

class primeWorker final : public bench::Worker {
 public:
  // The fast sieve lays one residue plane (a 30th of the chunk) at a time
  // over the buffer; only a chunk of many tiny segments needs more than
  // span / 2 bytes for it.
  explicit primeWorker(const PrimeWorkload& w)
      : w_(w),
        buf_(std::max(w.span() / 2, w.tables().planeBytes)),
        off_(w.base().size()),
        kmod_(w.base().size()) {}

  uint64_t Compute(uint64_t p) override {
    if (fastChunkOk(w_.tables(), p))
      return fastChunk(w_.tables(), p, buf_.data(), off_.data(), kmod_.data(), sink_);
    uint64_t total = 0;
    for (uint64_t i = 0; i < w_.segs(); i++)
      total += countOddPrimes(p + i * w_.span(), w_.span(), w_.base(), buf_.data());
    return total;
  }

 private:
  const PrimeWorkload& w_;
  std::vector<uint8_t> buf_;
  std::vector<uint32_t> off_;   // each base prime's next offset in the current stretch
  std::vector<uint32_t> kmod_;  // p / 30 modulo each base prime
  alignas(64) uint8_t sink_[64] = {};
};

}  // namespace

std::vector<uint32_t> oddPrimesUpTo(uint64_t n) {
  std::vector<uint32_t> primes;
  if (n < 3) return primes;
  std::vector<uint8_t> composite(n + 1, 0);
  for (uint64_t i = 3; i <= n; i += 2) {
    if (composite[i]) continue;
    primes.push_back(static_cast<uint32_t>(i));
    if (i > n / i) continue;
    for (uint64_t m = i * i; m <= n; m += 2 * i) {
      composite[m] = 1;
      if (n - m < 2 * i) break;
    }
  }
  return primes;
}

uint64_t countOddPrimes(uint64_t start, uint64_t span, std::span<const uint32_t> base,
                        uint8_t* buf) {
  const uint64_t n = span / 2;
  if (n == 0) return 0;
  std::memset(buf, 0, n);
  const uint64_t hi = start + span - 1;
  for (uint32_t q32 : base) {
    const uint64_t q = q32;
    if (q * q > hi) break;
    // The first multiple of q above start: q * floor((start + q) / q).
    uint64_t m = (start / q + 1) * q;
    if (m < q * q) m = q * q;
    if ((m & 1) == 0) m += q;
    for (uint64_t j = (m - start - 1) / 2; j < n; j += q) buf[j] = 1;
  }
  if (start == 0) buf[0] = 1;  // 1 is not prime
  uint64_t zeros = 0;
  for (uint64_t j = 0; j < n; j++) zeros += buf[j] == 0;
  return zeros;
}

PrimeWorkload::PrimeWorkload(uint64_t lo, uint64_t band, uint64_t span, uint64_t segs,
                             std::vector<uint32_t> base)
    : lo_(lo),
      band_(band),
      span_(span),
      segs_(segs),
      base_(std::move(base)),
      tables_(std::make_unique<const primeTables>(buildPrimeTables(base_, span_, segs_))) {}

PrimeWorkload::~PrimeWorkload() = default;

uint64_t PrimeWorkload::ChunkParam(const bench::Hash& seed, uint64_t idx) const {
  const uint64_t q = bench::PlainChunkParam(seed, idx);
  return (lo_ + q % band_) & ~uint64_t{1};
}

std::unique_ptr<bench::Worker> PrimeWorkload::NewWorker() const {
  return std::make_unique<primeWorker>(*this);
}

std::unique_ptr<PrimeWorkload> NewPrimeWorkload(uint64_t lo, uint64_t band, uint64_t span,
                                                uint64_t segs) {
  QCHECK(lo % 2 == 0 && span % 2 == 0 && span != 0 && band != 0 && segs != 0,
         "prime: lo と span は偶数、span・band・segs は正であること");
  const double top = static_cast<double>(lo + band + span * segs);
  const auto limit = static_cast<uint64_t>(std::sqrt(top));
  return std::unique_ptr<PrimeWorkload>(
      new PrimeWorkload(lo, band, span, segs, oddPrimesUpTo(limit + 2)));
}

}  // namespace workloads
