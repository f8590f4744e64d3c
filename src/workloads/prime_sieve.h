// The fast sieve behind the prime worker. It returns the definition's count
// without its byte layout: over a chunk's whole range at once, it keeps one
// byte per integer coprime to 30 (eight residue planes), lays down the
// primes 7 to 47 from copied patterns, marks small primes in L1-sized blocks
// and large ones across a plane, and counts the zero bytes word-wise.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace workloads {

struct primeTables {
  // The residues modulo 30 of the integers that no wheel prime divides.
  static constexpr uint32_t kResidues[8] = {1, 7, 11, 13, 17, 19, 23, 29};

  // One entry per base prime: the prime and how many of its multiples fall
  // at least into every stretch it marks (a block for small primes, a
  // whole plane for large ones).
  struct sievePrime {
    uint32_t q;
    uint32_t hits;
  };
  // A pattern marks, in one plane, the multiples of a few primes: byte k
  // stands for 30k + r and the bytes repeat every `period`. The bytes run on
  // for kPatternRun more so a run of that length never wraps.
  struct pattern {
    uint32_t period;
    std::vector<uint8_t> bytes;
  };

  bool usable = false;      // the fast sieve applies to this instance at all
  uint64_t chunkInts = 0;   // segs * span
  uint64_t planeBytes = 0;  // bytes sieved per plane, a whole number of blocks
  uint64_t blockBytes = 0;  // bytes per block of small-prime marking
  size_t firstSieved = 0;   // base index of the first prime not in a pattern
  size_t firstLarge = 0;    // base index of the first prime marked per plane
  std::vector<sievePrime> primes;
  // For plane r and base prime i: first[r * primes.size() + i] is the k
  // modulo q at which q divides 30k + r.
  std::vector<uint32_t> first;
  std::vector<pattern> patterns;  // plane r, group g at r * groups + g
};

primeTables buildPrimeTables(std::span<const uint32_t> base, uint64_t span, uint64_t segs);

// Whether fastChunk returns exactly the definition's sum for a chunk at p:
// p even and at least 47 * 47, so the wheel and the patterns mark only what
// the definition marks, and no overflow of the range.
bool fastChunkOk(const primeTables& t, uint64_t p);

// The sum of countOddPrimes over the chunk's segments from p. buf holds
// planeBytes bytes, off and kmod one entry per base prime, sink is one byte
// that absorbs the stores that fall past a stretch.
uint64_t fastChunk(const primeTables& t, uint64_t p, uint8_t* buf, uint32_t* off, uint32_t* kmod,
                   uint8_t* sink);

}  // namespace workloads
