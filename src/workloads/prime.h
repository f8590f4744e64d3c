// prime/v1: counts the odd primes in segs x span consecutive integers with a
// segmented sieve of Eratosthenes over odd numbers. The registry builds the
// one instance under the kind "prime"; the prime events run it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bench/workload.h"

namespace workloads {

// The odd primes from 3 to n inclusive, in increasing order.
std::vector<uint32_t> oddPrimesUpTo(uint64_t n);

// The number of odd primes among the span integers from start (even) to
// start + span - 1, marking with the primes of base whose square is at most
// the last integer. buf holds at least span / 2 bytes of scratch. This is the
// definition of a chunk's value; workers compute the same counts faster.
uint64_t countOddPrimes(uint64_t start, uint64_t span, std::span<const uint32_t> base,
                        uint8_t* buf);

class PrimeWorkload;

// Validates the four numbers (lo and span even; span, band and segs not 0),
// stopping the process on a wrong built-in constant, and builds the base
// primes up to floor(sqrt(lo + band + span * segs)) + 2.
std::unique_ptr<PrimeWorkload> NewPrimeWorkload(uint64_t lo, uint64_t band, uint64_t span,
                                                uint64_t segs);

// Read-only tables of the fast sieve, shared by all workers (prime_sieve.h).
struct primeTables;

class PrimeWorkload final : public bench::Workload {
 public:
  ~PrimeWorkload() override;

  // An even start in [lo, lo + band).
  uint64_t ChunkParam(const bench::Hash& seed, uint64_t idx) const override;
  std::string Name() const override { return "prime/v1"; }
  std::unique_ptr<bench::Worker> NewWorker() const override;

  uint64_t lo() const { return lo_; }
  uint64_t band() const { return band_; }
  uint64_t span() const { return span_; }
  uint64_t segs() const { return segs_; }
  std::span<const uint32_t> base() const { return base_; }
  const primeTables& tables() const { return *tables_; }

 private:
  friend std::unique_ptr<PrimeWorkload> NewPrimeWorkload(uint64_t, uint64_t, uint64_t, uint64_t);
  PrimeWorkload(uint64_t lo, uint64_t band, uint64_t span, uint64_t segs,
                std::vector<uint32_t> base);

  uint64_t lo_;
  uint64_t band_;
  uint64_t span_;
  uint64_t segs_;
  std::vector<uint32_t> base_;
  std::unique_ptr<const primeTables> tables_;
};

}  // namespace workloads
