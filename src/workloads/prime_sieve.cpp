// The prime worker's fast sieve. Why it counts what the definition counts:
// the definition marks an odd x exactly when a base prime q divides x and
// q * q <= x (its stop at q * q > hi only skips primes whose square lies past
// every integer of the segment), so a chunk's count is the number of odd x in
// [p, p + segs * span) that no base prime q with q * q <= x divides (1 lies
// below p). From p >= 47 * 47 on, every x that 3, 5 or a pattern prime (7 to
// 47) divides has q * q <= x and is marked; the planes hold the integers
// coprime to 30, and every other base prime marks its multiples among them
// from q * q on, as the definition does.
#include "workloads/prime_sieve.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2 kernels are compiled beside the baseline ones and chosen at run time.
#if defined(__GNUC__) && defined(__x86_64__)
#define QUORLIN_PRIME_AVX2 1
#include <immintrin.h>
#endif

namespace workloads {
namespace {

// The primes that the patterns lay down, grouped so each group's period
// (the product of its primes, in bytes) stays small.
constexpr std::array<std::array<uint32_t, 3>, 5> kGroups = {{
    {7, 11, 13},
    {17, 19, 23},
    {29, 31, 0},
    {37, 41, 0},
    {43, 47, 0},
}};
constexpr size_t kPatternPrimes = 14;  // the odd primes 3 to 47 lead the base list
constexpr uint64_t kLargestPatternPrime = 47;
constexpr uint64_t kPatternRun = 1024;
// Blocks of small-prime marking stay in the L1 cache while every small
// prime crosses them.
constexpr uint64_t kBlockTarget = 32768;

// x^-1 modulo q for x coprime to q.
uint64_t inverseMod(uint64_t x, uint64_t q) {
  int64_t a = static_cast<int64_t>(x % q), b = static_cast<int64_t>(q);
  int64_t u = 1, v = 0;
  while (b != 0) {
    const int64_t t = a / b;
    a -= t * b;
    std::swap(a, b);
    u -= t * v;
    std::swap(u, v);
  }
  return static_cast<uint64_t>((u % static_cast<int64_t>(q) + static_cast<int64_t>(q)) %
                               static_cast<int64_t>(q));
}

// Marks every q-th byte from off while below len; off moves on to the same
// progression's first byte of the next stretch.
inline void markAll(uint8_t* a, uint64_t len, uint64_t q, uint32_t& off) {
  uint64_t j = off;
  for (; j < len; j += q) a[j] = 1;
  off = static_cast<uint32_t>(j - len);
}

// &a[j] if in, else sink, without a branch: whether the last store of a
// prime lands inside the stretch changes from prime to prime and would
// mispredict. The address past the stretch is never formed as a pointer.
inline uint8_t* pick(bool in, uint8_t* a, uint64_t j, uint8_t* sink) {
  const uintptr_t m = 0 - static_cast<uintptr_t>(in);
  return reinterpret_cast<uint8_t*>(((reinterpret_cast<uintptr_t>(a) + j) & m) |
                                    (reinterpret_cast<uintptr_t>(sink) & ~m));
}

// The same for off < q: then exactly hits or hits + 1 bytes are marked, with
// hits = len / q. The loop count repeats from prime to prime (neighbouring
// primes share it) and the one store that may fall past the stretch goes to
// the sink instead, so no branch depends on the prime's offset.
inline void markFixed(uint8_t* a, uint64_t len, uint64_t q, uint32_t hits, uint32_t& off,
                      uint8_t* sink) {
  uint64_t j = off;
  if (hits & 1) {
    a[j] = 1;
    j += q;
  }
  for (uint32_t c = hits >> 1; c > 0; c--) {
    a[j] = 1;
    a[j + q] = 1;
    j += 2 * q;
  }
  const bool in = j < len;
  *pick(in, a, j, sink) = 1;
  j += q & (0 - static_cast<uint64_t>(in));
  off = static_cast<uint32_t>(j - len);
}

constexpr size_t kGroupCount = kGroups.size();
using patternSources = std::array<const uint8_t*, kGroupCount>;

// dst[j] = OR of src[i][j] over the groups, for j below n.
void orPatterns(const patternSources& src, uint8_t* dst, uint64_t n) {
  uint64_t j = 0;
#if defined(__SSE2__)
  for (; j + 16 <= n; j += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[0] + j));
    for (size_t i = 1; i < kGroupCount; i++)
      v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[i] + j)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), v);
  }
#endif
  for (; j < n; j++) {
    uint8_t v = 0;
    for (size_t i = 0; i < kGroupCount; i++) v |= src[i][j];
    dst[j] = v;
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
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(v0, zero));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(v1, zero));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(acc0, acc1));
  marked = lanes[0] + lanes[1];
#endif
  for (; i < n; i++) marked += a[i];
  return n - marked;
}

#if QUORLIN_PRIME_AVX2
// The same two loops 32 bytes at a time, for processors that have AVX2.
__attribute__((target("avx2"))) void orPatternsAvx2(const patternSources& src, uint8_t* dst,
                                                    uint64_t n) {
  uint64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[0] + j));
    for (size_t i = 1; i < kGroupCount; i++)
      v = _mm256_or_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[i] + j)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), v);
  }
  for (; j < n; j++) {
    uint8_t v = 0;
    for (size_t i = 0; i < kGroupCount; i++) v |= src[i][j];
    dst[j] = v;
  }
}

__attribute__((target("avx2"))) uint64_t countZerosAvx2(const uint8_t* a, uint64_t n) {
  uint64_t i = 0;
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero;
  for (; i + 64 <= n; i += 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32));
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(v0, zero));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(v1, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
  const uint64_t marked = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return (i - marked) + countZeros(a + i, n - i);
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

uint64_t countZerosBest(const uint8_t* a, uint64_t n) {
#if QUORLIN_PRIME_AVX2
  if (kHasAvx2) return countZerosAvx2(a, n);
#endif
  return countZeros(a, n);
}

// Writes len bytes of the OR of one plane's patterns from absolute k.
void fillPatterns(const primeTables::pattern* pats, uint64_t k, uint8_t* out, uint64_t len) {
  std::array<uint64_t, kGroupCount> idx;
  for (size_t i = 0; i < kGroupCount; i++) idx[i] = k % pats[i].period;
  for (uint64_t done = 0; done < len;) {
    const uint64_t run = std::min(kPatternRun, len - done);
    patternSources src;
    for (size_t i = 0; i < kGroupCount; i++) src[i] = pats[i].bytes.data() + idx[i];
#if QUORLIN_PRIME_AVX2
    if (kHasAvx2) {
      orPatternsAvx2(src, out + done, run);
    } else {
      orPatterns(src, out + done, run);
    }
#else
    orPatterns(src, out + done, run);
#endif
    for (size_t i = 0; i < kGroupCount; i++) {
      idx[i] += run;
      while (idx[i] >= pats[i].period) idx[i] -= pats[i].period;
    }
    done += run;
  }
}

}  // namespace

primeTables buildPrimeTables(std::span<const uint32_t> base, uint64_t span, uint64_t segs) {
  primeTables t;
  if (base.size() < kPatternPrimes || base[kPatternPrimes - 1] != kLargestPatternPrime) return t;
  if (segs > std::numeric_limits<uint64_t>::max() / span) return t;
  t.chunkInts = segs * span;
  // A plane holds at most (chunkInts - 1) / 30 + 1 integers of the range;
  // it is sieved as a whole number of equal blocks.
  const uint64_t need = t.chunkInts / 30 + 2;
  const uint64_t blocks = (need + kBlockTarget - 1) / kBlockTarget;
  t.blockBytes = (need + blocks - 1) / blocks;
  t.planeBytes = blocks * t.blockBytes;
  if (t.planeBytes > (uint64_t{1} << 30)) return t;

  constexpr size_t np = std::size(primeTables::kResidues);
  for (uint32_t r : primeTables::kResidues) {
    for (const auto& group : kGroups) {
      primeTables::pattern pat;
      pat.period = 1;
      for (uint32_t q : group)
        if (q != 0) pat.period *= q;
      pat.bytes.assign(pat.period + kPatternRun, 0);
      for (uint64_t k = 0; k < pat.bytes.size(); k++)
        for (uint32_t q : group)
          if (q != 0 && (30 * k + r) % q == 0) pat.bytes[k] = 1;
      t.patterns.push_back(std::move(pat));
    }
  }

  t.firstSieved = kPatternPrimes;
  t.firstLarge = base.size();
  t.primes.resize(base.size());
  t.first.assign(np * base.size(), 0);
  for (size_t i = 0; i < base.size(); i++) {
    const uint64_t q = base[i];
    if (q >= t.blockBytes && i >= kPatternPrimes && t.firstLarge == base.size()) t.firstLarge = i;
    const bool large = i >= t.firstLarge;
    t.primes[i] = {base[i], static_cast<uint32_t>((large ? t.planeBytes : t.blockBytes) / q)};
    if (i < kPatternPrimes) continue;
    const uint64_t inv30 = inverseMod(30, q);
    for (size_t r = 0; r < np; r++)
      t.first[r * base.size() + i] =
          static_cast<uint32_t>((q - primeTables::kResidues[r] * inv30 % q) % q);
  }
  t.usable = true;
  return t;
}

bool fastChunkOk(const primeTables& t, uint64_t p) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (!t.usable || (p & 1) != 0 || p < kLargestPatternPrime * kLargestPatternPrime) return false;
  return p <= kMax - t.chunkInts - (uint64_t{1} << 36);
}

uint64_t fastChunk(const primeTables& t, uint64_t p, uint8_t* buf, uint32_t* off, uint32_t* kmod,
                   uint8_t* sink) {
  const auto* pr = t.primes.data();
  const size_t np = t.primes.size();
  const size_t first = t.firstSieved;
  const size_t large = t.firstLarge;
  const uint64_t last = p + t.chunkInts - 1;
  const uint64_t plane = t.planeBytes;
  const uint64_t blockLen = t.blockBytes;
  auto square = [](uint64_t q) { return q * q; };

  // Primes whose square lies past the range mark nothing; primes from index
  // `settled` on have their square beyond p and may start late.
  size_t active = first;
  while (active < np && square(pr[active].q) <= last) active++;
  size_t settled = first;
  while (settled < active && square(pr[settled].q) <= p) settled++;

  const uint64_t k0 = p / 30;
  for (size_t i = first; i < active; i++) kmod[i] = static_cast<uint32_t>(k0 % pr[i].q);

  uint64_t total = 0;
  for (size_t r = 0; r < std::size(primeTables::kResidues); r++) {
    const uint64_t res = primeTables::kResidues[r];
    const uint64_t kFirst = k0 + (30 * k0 + res < p ? 1 : 0);
    if (last < res || (last - res) / 30 < kFirst) continue;
    const uint64_t count = (last - res) / 30 - kFirst + 1;
    const uint64_t x0 = 30 * kFirst + res;
    const uint64_t step = kFirst - k0;

    // Each prime's first multiple in this plane; a prime whose square lies
    // beyond x0 starts at its square's progression member instead.
    const uint32_t* firstK = t.first.data() + r * np;
    for (size_t i = first; i < active; i++) {
      const uint64_t q = pr[i].q;
      uint64_t km = kmod[i] + step;
      if (km >= q) km -= q;
      off[i] = static_cast<uint32_t>(firstK[i] >= km ? firstK[i] - km : firstK[i] + q - km);
    }
    size_t fresh = settled;
    while (fresh < active && square(pr[fresh].q) <= x0) fresh++;
    for (size_t i = fresh; i < active; i++) {
      const uint64_t q = pr[i].q;
      const uint64_t x = x0 + 30 * uint64_t{off[i]};
      if (x < q * q) {
        const uint64_t later = off[i] + (q * q - x + 30 * q - 1) / (30 * q) * q;
        off[i] = static_cast<uint32_t>(std::min(later, plane));
      }
    }

    const size_t smallEnd = std::min(large, active);
    const bool smallFixed = fresh >= smallEnd;
    const primeTables::pattern* pats = t.patterns.data() + r * kGroups.size();
    for (uint64_t b = 0; b < plane; b += blockLen) {
      uint8_t* blk = buf + b;
      fillPatterns(pats, kFirst + b, blk, blockLen);
      if (smallFixed) {
        for (size_t i = first; i < smallEnd; i++)
          markFixed(blk, blockLen, pr[i].q, pr[i].hits, off[i], sink);
      } else {
        for (size_t i = first; i < smallEnd; i++) markAll(blk, blockLen, pr[i].q, off[i]);
      }
    }
    size_t i = large;
    for (; i < fresh; i++) markFixed(buf, plane, pr[i].q, pr[i].hits, off[i], sink);
    for (; i < active; i++) markAll(buf, plane, pr[i].q, off[i]);
    total += countZerosBest(buf, count);
  }
  return total;
}

}  // namespace workloads
