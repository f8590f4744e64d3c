// The prime worker's fast sieve. Every step keeps the definition's flags:
// a byte is set exactly when its odd integer has an odd multiple-of-q form
// q * k >= q * q for a base prime q with q * q <= the segment's last integer.
#include "workloads/prime_sieve.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace workloads {
namespace {

// Bytes per block of small-prime marking: the block stays in the L1 cache
// while every small prime crosses it.
constexpr uint64_t kBlock = 16384;

// Primes laid down from patterns instead of marked one by one, grouped so
// each group's period (the product of its primes, in bytes) stays small.
constexpr std::array<std::array<uint32_t, 5>, 5> kGroups = {{
    {3, 5, 7, 11, 13},
    {17, 19, 23, 0, 0},
    {29, 31, 0, 0, 0},
    {37, 41, 0, 0, 0},
    {43, 47, 0, 0, 0},
}};
constexpr size_t kPatternPrimes = 14;  // the odd primes 3 to 47
constexpr uint64_t kLargestPatternPrime = 47;

// The first odd multiple of q above s (even), as a byte offset from s.
inline uint64_t firstOffset(uint64_t s, uint64_t q) {
  uint64_t m = (s / q + 1) * q;
  if ((m & 1) == 0) m += q;
  return (m - s - 1) / 2;
}

// Marks every q-th byte from off while below len; off moves to the same
// progression's first byte of the next stretch.
inline void markAll(uint8_t* a, uint64_t len, uint64_t q, uint32_t& off) {
  uint64_t j = off;
  for (; j < len; j += q) a[j] = 1;
  off = static_cast<uint32_t>(j - len);
}

// The same for off < q: then exactly hits or hits + 1 bytes are marked, with
// hits = len / q, so the loop count repeats from prime to prime and the last
// store goes to the sink when it falls past the stretch. No unpredictable
// branch per prime.
inline void markFixed(uint8_t* a, uint64_t len, uint64_t q, uint32_t hits, uint32_t& off,
                      uint8_t* sink) {
  uint64_t j = off;
  uint32_t c = hits;
  for (; c >= 4; c -= 4) {
    a[j] = 1;
    a[j + q] = 1;
    a[j + 2 * q] = 1;
    a[j + 3 * q] = 1;
    j += 4 * q;
  }
  for (; c > 0; c--) {
    a[j] = 1;
    j += q;
  }
  const bool in = j < len;
  uint8_t* last = in ? a + j : sink;
  *last = 1;
  j += in ? q : 0;
  off = static_cast<uint32_t>(j - len);
}

// Writes len bytes of the OR of all patterns, starting at pattern byte idx.
void fillPatterns(const primeTables& t, uint64_t idx, uint8_t* out, uint64_t len) {
  std::array<const uint8_t*, kGroups.size()> src;
  for (size_t g = 0; g < kGroups.size(); g++) {
    const auto& p = t.patterns[g];
    src[g] = p.bytes.data() + idx % p.period;
  }
  uint64_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= len; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[0] + i));
    for (size_t g = 1; g < kGroups.size(); g++)
      v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[g] + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#endif
  for (; i < len; i++) {
    uint8_t v = 0;
    for (size_t g = 0; g < kGroups.size(); g++) v |= src[g][i];
    out[i] = v;
  }
}

// The number of zero bytes among n bytes that are each 0 or 1.
uint64_t countZeros(const uint8_t* a, uint64_t n) {
  uint64_t marked = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero, acc1 = zero;
  for (; i + 32 <= n; i += 32) {
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(v0, zero));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(v1, zero));
  }
  acc0 = _mm_add_epi64(acc0, acc1);
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc0);
  marked = lanes[0] + lanes[1];
#endif
  for (; i < n; i++) marked += a[i];
  return n - marked;
}

}  // namespace

primeTables buildPrimeTables(std::span<const uint32_t> base, uint64_t span) {
  primeTables t;
  t.segBytes = span / 2;
  t.usable = base.size() >= kPatternPrimes && base[kPatternPrimes - 1] == kLargestPatternPrime;
  if (!t.usable) return t;

  for (const auto& group : kGroups) {
    primeTables::pattern p;
    p.period = 1;
    for (uint32_t q : group)
      if (q != 0) p.period *= q;
    p.bytes.assign(p.period + kBlock, 0);
    for (uint64_t i = 0; i < p.bytes.size(); i++) {
      const uint64_t x = 2 * i + 1;
      for (uint32_t q : group)
        if (q != 0 && x % q == 0) p.bytes[i] = 1;
    }
    t.patterns.push_back(std::move(p));
  }

  t.firstSieved = kPatternPrimes;
  t.firstLarge = base.size();
  t.primes.resize(base.size());
  for (size_t i = 0; i < base.size(); i++) {
    const uint32_t q = base[i];
    if (q >= kBlock && t.firstLarge == base.size()) t.firstLarge = i;
    const bool large = i >= t.firstLarge;
    t.primes[i] = {q, static_cast<uint32_t>((large ? t.segBytes : kBlock) / q)};
  }
  return t;
}

bool fastChunkOk(const primeTables& t, uint64_t p, uint64_t span, uint64_t segs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (!t.usable || (p & 1) != 0 || p < kLargestPatternPrime * kLargestPatternPrime) return false;
  // Offsets stay below max(span / 2, q) and must fit 32 bits; the range end
  // plus two steps of the largest prime must not wrap.
  if (span / 2 > (uint64_t{1} << 31) || span != 2 * t.segBytes) return false;
  if (segs > kMax / span) return false;
  return p <= kMax - segs * span - (uint64_t{1} << 34);
}

uint64_t fastChunk(const primeTables& t, uint64_t p, uint64_t span, uint64_t segs,
                   uint8_t* buf, uint32_t* off, uint8_t* sink) {
  const uint64_t n = t.segBytes;
  const auto* pr = t.primes.data();
  const size_t np = t.primes.size();
  const size_t first = t.firstSieved;
  const size_t large = t.firstLarge;
  auto square = [](uint64_t q) { return q * q; };

  size_t ready = first;   // primes below this index hold a carried offset
  size_t settled = first; // primes below this index have q * q <= s
  size_t active = first;  // primes below this index mark this segment
  uint64_t total = 0;
  for (uint64_t k = 0; k < segs; k++) {
    const uint64_t s = p + k * span;
    const uint64_t hi = s + span - 1;
    while (settled < np && square(pr[settled].q) <= s) settled++;
    while (active < np && square(pr[active].q) <= hi) active++;
    for (; ready < active; ready++) {
      const uint64_t q = pr[ready].q;
      off[ready] = static_cast<uint32_t>(square(q) > s ? (square(q) - s - 1) / 2
                                                       : firstOffset(s, q));
    }
    // Settled primes hold off < q; a prime whose square lies inside this
    // segment starts further in and takes the plain loop once.
    const size_t smallEnd = std::min(large, active);
    const bool smallFixed = settled >= smallEnd;
    for (uint64_t b = 0; b < n; b += kBlock) {
      const uint64_t len = std::min(kBlock, n - b);
      uint8_t* blk = buf + b;
      fillPatterns(t, s / 2 + b, blk, len);
      if (smallFixed && len == kBlock) {
        for (size_t i = first; i < smallEnd; i++) markFixed(blk, len, pr[i].q, pr[i].hits, off[i], sink);
      } else {
        for (size_t i = first; i < smallEnd; i++) markAll(blk, len, pr[i].q, off[i]);
      }
    }
    size_t i = large;
    for (; i < settled && i < active; i++) markFixed(buf, n, pr[i].q, pr[i].hits, off[i], sink);
    for (; i < active; i++) markAll(buf, n, pr[i].q, off[i]);
    total += countZeros(buf, n);
  }
  return total;
}

}  // namespace workloads
