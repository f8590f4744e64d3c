// The fast sieve behind the prime worker: the same flags and counts as
// countOddPrimes, segment by segment, with the smallest primes laid down from
// copied patterns, small primes marked in L1-sized blocks and every prime's
// next offset carried from one segment to the next.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace workloads {

struct primeTables {
  // One entry per base prime: the prime and how many of its odd multiples
  // fall at least into every stretch it marks (a block for small primes,
  // a segment for large ones).
  struct sievePrime {
    uint32_t q;
    uint32_t hits;
  };
  // A pattern marks the odd multiples of a few primes; byte i stands for the
  // odd integer 2i + 1, repeating every `period` bytes. The bytes run on
  // for one more block so a block never wraps.
  struct pattern {
    uint32_t period;
    std::vector<uint8_t> bytes;
  };

  uint64_t segBytes = 0;   // span / 2
  bool usable = false;     // base holds every pattern prime
  size_t firstSieved = 0;  // base index of the first prime not in a pattern
  size_t firstLarge = 0;   // base index of the first prime marked per segment
  std::vector<sievePrime> primes;
  std::vector<pattern> patterns;
};

primeTables buildPrimeTables(std::span<const uint32_t> base, uint64_t span);

// Whether fastChunk gives exactly the definition's sum for a chunk at p:
// p even, every pattern prime's square at most p (so the patterns mark only
// what the definition marks) and no overflow of the range or the offsets.
bool fastChunkOk(const primeTables& t, uint64_t p, uint64_t span, uint64_t segs);

// The sum of countOddPrimes over segs segments of span integers from p.
// buf holds span / 2 bytes, off one entry per base prime, sink is one byte
// that absorbs the stores that fall past a stretch.
uint64_t fastChunk(const primeTables& t, uint64_t p, uint64_t span, uint64_t segs,
                   uint8_t* buf, uint32_t* off, uint8_t* sink);

}  // namespace workloads
