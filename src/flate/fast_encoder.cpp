// Level 1 and level 6 match finders. Their exact choices (which candidate,
// which table slot is written when) decide the compressed bytes, so the
// order of every table update below is part of the format. Used by the Writer.
#include "flate/fast_encoder.h"

#include <cstring>

namespace flate {

namespace {

// Loads with memcpy, so any alignment works; matchLen's trailing-zero count finds the first
// unequal byte only when the first byte in memory is the lowest, as on little-endian hosts.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// 15-bit hashes of the low 5 (level 1), 4 and 7 (level 6) bytes of u.
inline uint32_t hash5(uint64_t u) { return uint32_t((u * 0xCF1BBCDCBB000000ull) >> 49); }
inline uint32_t hash4(uint64_t u) { return (uint32_t(u) * 2654435761u) >> 17; }
inline uint32_t hash7(uint64_t u) { return uint32_t((u * 0xCF1BBCDCBFA56300ull) >> 49); }

// Distances are compared in 64 bits: a cleared or stale entry may lie almost
// 2^31 behind the current position.
inline bool inRange(int32_t s, int32_t t) { return int64_t(s) - t < maxMatchOffset; }

// Number of leading bytes in which a[0..n) and b agree (b at least n long).
inline int32_t matchLen(const uint8_t* a, int32_t n, const uint8_t* b) {
  // Example: a first nonzero XOR of 0x0000000000FF0000 has 16 trailing zeros, so bytes i and i + 1
  // agree and i + 2 is returned; the byte loop covers the last n % 8 bytes.
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    if (x != 0) return i + (__builtin_ctzll(x) >> 3);
  }
  for (; i < n; i++) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// v - cur + maxMatchOffset names the same history position on a base of maxMatchOffset. An entry
// at or below cutoff becomes 0, which after the rebase gives t = -maxMatchOffset, and inRange
// rejects that for every s >= 0.
inline int32_t rebase(int32_t v, int64_t cutoff, int32_t cur) {
  return int64_t(v) <= cutoff ? 0 : v - cur + maxMatchOffset;
}

}  // namespace

fastGen::fastGen() : hist_(new uint8_t[histCapacity]) {}

// Returns where src starts. When src would overflow histCapacity, cur_ grows by exactly the amount
// the history moves down, so pos + cur is unchanged: with offset 100, position 150 and cur 1000
// become 50 and 1100, both summing to 1150.
int32_t fastGen::addBlock(std::span<const uint8_t> src) {
  if (histLen_ + int32_t(src.size()) > histCapacity) {
    // Keep the last window; stored values stay right as positions move down.
    int32_t offset = histLen_ - maxMatchOffset;
    std::memmove(hist_.get(), hist_.get() + offset, maxMatchOffset);
    histLen_ = maxMatchOffset;
    cur_ += offset;
  }
  int32_t start = histLen_;
  if (!src.empty()) std::memcpy(hist_.get() + histLen_, src.data(), src.size());
  histLen_ += int32_t(src.size());
  return start;
}

// Leaves the tables alone: cur_ grows by maxMatchOffset + histLen_, so an old position p <
// histLen_ yields t = p - histLen_ - maxMatchOffset, out of range even from position 0. Past
// bufferReset the increment is skipped, and histLen_ of 0 makes the next encode zero the tables
// instead.
void fastGen::resetGen() {
  if (cur_ <= bufferReset) cur_ += maxMatchOffset + histLen_;
  histLen_ = 0;
}

fastEncL1::fastEncL1() : table_(new tableEntry[1 << tableBits]()) {}

void fastEncL1::encode(Tokens* dst, std::span<const uint8_t> src) {
  constexpr int32_t inputMargin = 11;
  constexpr int32_t minNonLiteralBlockSize = 13;

  // Runs at most once, since both paths leave cur_ at maxMatchOffset; cutoff is the stored value
  // of position histLen_ - maxMatchOffset, the oldest one the next batch can still reach.
  while (cur_ >= bufferReset) {
    if (histLen_ == 0) {
      std::memset(table_.get(), 0, sizeof(tableEntry) << tableBits);
      cur_ = maxMatchOffset;
      break;
    }
    int64_t cutoff = int64_t(cur_) + histLen_ - maxMatchOffset;
    for (int i = 0; i < 1 << tableBits; i++)
      table_[i].offset = rebase(table_[i].offset, cutoff, cur_);
    cur_ = maxMatchOffset;
  }

  int32_t s = addBlock(src);
  if (int32_t(src.size()) < minNonLiteralBlockSize) {
    // A batch this short only sets dst->n to its length and adds no token.
    dst->n = uint32_t(src.size());
    return;
  }
  const uint8_t* h = hist_.get();
  tableEntry* table = table_.get();
  const int32_t histLen = histLen_;
  const int32_t cur = cur_;
  int32_t litStart = s;
  // inputMargin keeps the 8-byte loads inside the history: with histLen 1000, probe is at most 989
  // and its load ends at byte 996.
  const int32_t searchEnd = histLen - inputMargin;
  uint64_t word = load64(h + s);

  for (;;) {
    int32_t t;
    int32_t probe;
    // Search: two probes per pass, the step growing with the distance from
    // the last emitted position.
    for (;;) {
      // Each slot is overwritten before its candidate is tested, so positions are indexed whether
      // or not they match; a candidate needs range and 4 equal bytes. With 64 bytes since
      // litStart, probe is s + 4, the pass tests s and s + 4, and the next pass starts at s + 5.
      uint32_t hh = hash5(word);
      int32_t candidate = table[hh].offset;
      probe = s + 2 + ((s - litStart) >> 5);
      if (probe > searchEnd) goto remainder;
      uint64_t probeWord = load64(h + probe);
      table[hh].offset = s + cur;
      hh = hash5(probeWord);
      t = candidate - cur;
      if (inRange(s, t) && load32(h + t) == uint32_t(word)) {
        table[hh].offset = probe + cur;
        break;
      }
      word = probeWord;
      s = probe;
      probe = probe + 1;
      candidate = table[hh].offset;
      probeWord >>= 8;
      table[hh].offset = s + cur;
      t = candidate - cur;
      if (inRange(s, t) && load32(h + t) == uint32_t(word)) {
        table[hh].offset = probe + cur;
        break;
      }
      word = probeWord;
      s = probe;
    }

    // Emit matches while the position right after each one repeats.
    for (;;) {
      // The first 4 bytes are known equal; the backward walk then grows the match into the literal
      // run, never before litStart or position 0. The token takes the distance minus one.
      int32_t l = 4 + matchLen(h + s + 4, histLen - s - 4, h + t + 4);
      while (t > 0 && s > litStart && h[t - 1] == h[s - 1]) {
        s--;
        t--;
        l++;
      }
      dst->AddLiterals(h + litStart, size_t(s - litStart));
      dst->AddMatchLong(l, uint32_t(s - t - 1));
      s += l;
      litStart = s;
      // Positions up to probe were hashed already, so searching resumes after it; the skipped
      // bytes stay in the literal run from litStart.
      if (probe >= s) s = probe + 1;
      if (s >= searchEnd) {
        if (int64_t(s) + l + 8 < histLen) table[hash5(load64(h + s))].offset = s + cur;
        goto remainder;
      }
      // x holds the bytes at s - 2: s - 2 is indexed, then the 6 bytes at s are hashed to test s
      // for an immediate repeat, and on a hit another match follows with no literals between.
      uint64_t x = load64(h + s - 2);
      int32_t o = cur + s - 2;
      table[hash5(x)].offset = o;
      x >>= 16;
      uint32_t hh = hash5(x);
      int32_t candidate = table[hh].offset;
      table[hh].offset = o + 2;
      t = candidate - cur;
      if (int64_t(s) - t > maxMatchOffset || load32(h + t) != uint32_t(x)) {
        word = x >> 8;
        s++;
        break;
      }
    }
  }

remainder:
  // The tail is added as literals only when dst->n is nonzero; otherwise dst is left as it is.
  if (litStart < histLen) {
    if (dst->n == 0) return;
    dst->AddLiterals(h + litStart, size_t(histLen - litStart));
  }
}

fastEncL6::fastEncL6()
    : table_(new tableEntry[1 << tableBits]()), bTable_(new tableEntryPrev[1 << tableBits]()) {}

// Same flow as level 1, but a hit compares several candidates by length, and the match phase tries
// a start 2 bytes later before emitting.
void fastEncL6::encode(Tokens* dst, std::span<const uint8_t> src) {
  constexpr int32_t inputMargin = 11;
  constexpr int32_t minNonLiteralBlockSize = 13;

  while (cur_ >= bufferReset) {
    if (histLen_ == 0) {
      std::memset(table_.get(), 0, sizeof(tableEntry) << tableBits);
      std::memset(bTable_.get(), 0, sizeof(tableEntryPrev) << tableBits);
      cur_ = maxMatchOffset;
      break;
    }
    int64_t cutoff = int64_t(cur_) + histLen_ - maxMatchOffset;
    for (int i = 0; i < 1 << tableBits; i++)
      table_[i].offset = rebase(table_[i].offset, cutoff, cur_);
    for (int i = 0; i < 1 << tableBits; i++) {
      tableEntryPrev& e = bTable_[i];
      if (int64_t(e.cur.offset) <= cutoff) {
        e.cur.offset = 0;
        e.prev.offset = 0;
      } else {
        e.cur.offset = e.cur.offset - cur_ + maxMatchOffset;
        e.prev.offset = rebase(e.prev.offset, cutoff, cur_);
      }
    }
    cur_ = maxMatchOffset;
  }

  int32_t s = addBlock(src);
  if (int32_t(src.size()) < minNonLiteralBlockSize) {
    dst->n = uint32_t(src.size());
    return;
  }
  const uint8_t* h = hist_.get();
  tableEntry* table = table_.get();
  tableEntryPrev* bTable = bTable_.get();
  const int32_t histLen = histLen_;
  const int32_t cur = cur_;
  int32_t litStart = s;
  const int32_t searchEnd = histLen - inputMargin;
  uint64_t word = load64(h + s);
  int32_t lastDist = 1;

  // Adding a position moves the slot's latest entry into prev, so a long slot holds the two most
  // recent positions with that hash.
  auto push = [](tableEntryPrev& e, int32_t v) {
    e.prev = e.cur;
    e.cur.offset = v;
  };
  // Capped comparison for candidates: at most 254 bytes from a.
  auto matchLenLimited = [&](int32_t a, int32_t b) {
    int32_t n = histLen - a;
    if (n > 254) n = 254;
    return matchLen(h + a, n, h + b);
  };

  for (;;) {
    int32_t t;
    int32_t l;
    int32_t probe;
    for (;;) {
      uint32_t hS = hash4(word);
      uint32_t hL = hash7(word);
      probe = s + 1 + ((s - litStart) >> 7);
      if (probe > searchEnd) goto remainder;
      int32_t shortCand = table[hS].offset;
      tableEntryPrev longCand = bTable[hL];
      uint64_t probeWord = load64(h + probe);
      table[hS].offset = s + cur;
      push(bTable[hL], s + cur);
      hS = hash4(probeWord);
      hL = hash7(probeWord);
      auto indexProbe = [&] {
        table[hS].offset = probe + cur;
        push(bTable[hL], probe + cur);
      };

      // Long candidates first; when both agree in 4 bytes the longer capped length wins, the
      // latest on ties. prev alone is tried only when the latest is in range but differs, and l =
      // 0 leaves measuring to the match phase.
      t = longCand.cur.offset - cur;
      if (inRange(s, t)) {
        if (load32(h + t) == uint32_t(word)) {
          indexProbe();
          int32_t t2 = longCand.prev.offset - cur;
          if (inRange(s, t2) && load32(h + t2) == uint32_t(word)) {
            l = 4 + matchLenLimited(s + 4, t + 4);
            int32_t l2 = 4 + matchLenLimited(s + 4, t2 + 4);
            if (l2 > l) {
              t = t2;
              l = l2;
            }
          } else {
            l = 0;
          }
          break;
        }
        t = longCand.prev.offset - cur;
        if (inRange(s, t) && load32(h + t) == uint32_t(word)) {
          indexProbe();
          l = 0;
          break;
        }
      }

      // longCand is reread as probe's long slot before indexProbe pushes probe into it, so the
      // alternatives below never include probe itself.
      t = shortCand - cur;
      if (inRange(s, t) && load32(h + t) == uint32_t(word)) {
        l = 4 + matchLenLimited(s + 4, t + 4);
        longCand = bTable[hL];
        indexProbe();
        // The previous distance, one byte on.
        int32_t t2 = s - lastDist + 1;
        if (load32(h + t2) == uint32_t(word >> 8)) {
          int32_t l2 = 4 + matchLenLimited(s + 5, t2 + 4);
          if (l2 > l) {
            t = t2;
            l = l2;
            s = s + 1;
            break;
          }
        }
        // The long candidates of the next position.
        t2 = longCand.cur.offset - cur;
        if (inRange(probe, t2)) {
          if (load32(h + t2) == uint32_t(probeWord)) {
            int32_t l2 = 4 + matchLenLimited(probe + 4, t2 + 4);
            if (l2 > l) {
              t = t2;
              s = probe;
              l = l2;
            }
          }
          t2 = longCand.prev.offset - cur;
          if (inRange(probe, t2) && load32(h + t2) == uint32_t(probeWord)) {
            int32_t l2 = 4 + matchLenLimited(probe + 4, t2 + 4);
            if (l2 > l) {
              t = t2;
              s = probe;
              l = l2;
            }
          }
        }
        break;
      }
      word = probeWord;
      s = probe;
    }

    // Match phase.
    if (l == 0) {
      // l of 0 means unmeasured and 258 means the capped comparison hit its 254-byte limit; both
      // are measured again without the cap, the latter from s + 258 on.
      l = 4 + matchLen(h + s + 4, histLen - s - 4, h + t + 4);
    } else if (l == 258) {
      l = 258 + matchLen(h + s + 258, histLen - s - 258, h + t + 258);
    }
    // A match of the same alignment starting at s + 2 would start l - 2 bytes before a position
    // where the end bytes appeared: with l = 10 and e.cur at position 500, t2 = 492. The 64-bit
    // arithmetic keeps a negative t2 testable; an out-of-range latest entry skips prev too.
    if (s + l < searchEnd) {
      // A longer match may start 2 bytes later at a position the long table
      // remembers for the bytes at the match's end.
      const tableEntryPrev e = bTable[hash7(load64(h + s + l))];
      int32_t s2 = s + 2;
      int64_t t2 = int64_t(e.cur.offset) - cur - l + 2;
      int64_t off = s2 - t2;
      if (off < maxMatchOffset) {
        if (off > 0 && t2 >= 0) {
          int32_t l2 = matchLen(h + s2, histLen - s2, h + t2);
          if (l2 > l) {
            t = int32_t(t2);
            l = l2;
            s = s2;
          }
        }
        t2 = int64_t(e.prev.offset) - cur - l + 2;
        off = s2 - t2;
        if (off > 0 && off < maxMatchOffset && t2 >= 0) {
          int32_t l2 = matchLen(h + s2, histLen - s2, h + t2);
          if (l2 > l) {
            t = int32_t(t2);
            l = l2;
            s = s2;
          }
        }
      }
    }
    while (t > 0 && s > litStart && h[t - 1] == h[s - 1]) {
      s--;
      t--;
      l++;
    }
    dst->AddLiterals(h + litStart, size_t(s - litStart));
    dst->AddMatchLong(l, uint32_t(s - t - 1));
    // lastDist keeps the true distance for the next repeat test.
    lastDist = s - t;
    s += l;
    litStart = s;
    if (probe >= s) s = probe + 1;

    if (s >= searchEnd) {
      // Index the tail every second byte so the next batch can refer to it.
      for (int32_t i = probe + 1; i < histLen - 8; i += 2) {
        uint64_t v = load64(h + i);
        table[hash4(v)].offset = i + cur;
        push(bTable[hash7(v)], i + cur);
      }
      goto remainder;
    }
    // Index the inside of the match every second byte, both long hashes;
    // the order decides the slot's contents when they collide.
    for (int32_t i = probe + 1; i < s - 1; i += 2) {
      uint64_t v = load64(h + i);
      table[hash4(v)].offset = i + cur;
      push(bTable[hash7(v)], i + cur);
      push(bTable[hash7(v >> 8)], i + 1 + cur);
    }
    word = load64(h + s);
  }

remainder:
  if (litStart < histLen) {
    if (dst->n == 0) return;
    dst->AddLiterals(h + litStart, size_t(histLen - litStart));
  }
}

}  // namespace flate
