// Huffman code construction: which symbol gets which length is part of the
// output format, so the tie-breaking below is exact, not incidental.
// Used by the block writer.
#include "flate/huffman_code.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/check.h"

namespace flate {

namespace {

constexpr int32_t maxInt32 = INT32_MAX;

struct levelInfo {
  int32_t level;
  int32_t lastWeight;
  int32_t nextLeafWeight;
  int32_t nextPairWeight;
  int32_t pending;
};

struct reverseTable {
  uint8_t t[256];
  constexpr reverseTable() : t() {
    for (int i = 0; i < 256; i++) {
      uint8_t r = 0;
      for (int b = 0; b < 8; b++) r |= uint8_t(((i >> b) & 1) << (7 - b));
      t[i] = r;
    }
  }
};
constexpr reverseTable kReverse;

}  // namespace

uint16_t reverseBits(uint16_t value, uint8_t n) {
  uint16_t v = uint16_t(value << (16 - n));
  return uint16_t(kReverse.t[v >> 8] | kReverse.t[v & 255] << 8);
}

void huffmanEncoder::generate(const uint16_t* freq, int len, int maxBits) {
  literalNode* list = freqcache_;
  int count = 0;
  for (int i = 0; i < len; i++) {
    if (freq[i] != 0) {
      list[count++] = literalNode{uint16_t(i), freq[i]};
    } else {
      codes_[i] = 0;
    }
  }
  list[count] = literalNode{0, 0};
  if (count <= 2) {
    // One or two symbols: 1-bit codes in symbol order, whatever the counts.
    for (int j = 0; j < count; j++) codes_[list[j].literal] = newhcode(uint16_t(j), 1);
    return;
  }
  // Symbols are distinct, so this order is total and any sort agrees.
  std::sort(list, list + count, [](const literalNode& a, const literalNode& b) {
    return int32_t(a.freq) * 1024 + a.literal < int32_t(b.freq) * 1024 + b.literal;
  });
  bitCounts(list, count, maxBits);
  assignEncodingAndSize(std::min(maxBits, count - 1), list, count);
}

// Package-merge style computation of how many leaves sit at each depth,
// limited to maxBits. Each level record tracks the next leaf and the next pair
// from the level below; pairs win ties against leaves.
void huffmanEncoder::bitCounts(literalNode* list, int n, int maxBits) {
  QCHECK(maxBits < 16, "flate: maxBits too large");
  list[n] = literalNode{65535, 65535};
  maxBits = std::min(maxBits, n - 1);

  // One record above 15 so that marking the level above maxBits = 15 as
  // exhausted stays in bounds.
  levelInfo levels[17] = {};
  int32_t leafCounts[16][16] = {};

  for (int l = 1; l <= maxBits; l++) {
    levels[l] = levelInfo{l, list[1].freq, list[2].freq, int32_t(list[0].freq) + list[1].freq, 0};
    leafCounts[l][l] = 2;
    if (l == 1) levels[l].nextPairWeight = maxInt32;
  }
  levels[maxBits].pending = 2 * n - 4;

  int l = maxBits;
  while (l < 16) {
    levelInfo& r = levels[l];
    if (r.nextPairWeight == maxInt32 && r.nextLeafWeight == maxInt32) {
      r.pending = 0;
      levels[l + 1].nextPairWeight = maxInt32;
      l++;
      continue;
    }
    int32_t prevWeight = r.lastWeight;
    if (r.nextLeafWeight < r.nextPairWeight) {
      int32_t k = leafCounts[l][l] + 1;
      r.lastWeight = r.nextLeafWeight;
      leafCounts[l][l] = k;
      r.nextLeafWeight = list[k].literal == 65535 ? maxInt32 : list[k].freq;
    } else {
      r.lastWeight = r.nextPairWeight;
      std::memcpy(leafCounts[l], leafCounts[l - 1], sizeof(int32_t) * l);
      levels[l - 1].pending = 2;
    }
    r.pending--;
    if (r.pending == 0) {
      if (l == maxBits) break;
      levels[l + 1].nextPairWeight = prevWeight + r.lastWeight;
      l++;
    } else {
      while (levels[l - 1].pending > 0) l--;
    }
  }
  QCHECK(leafCounts[maxBits][maxBits] == n, "leafCounts[maxBits][maxBits] != n");
  for (int b = 1; b <= maxBits; b++) {
    bitCount_[b] = leafCounts[maxBits][maxBits - b + 1] - leafCounts[maxBits][maxBits - b];
  }
}

// Canonical codes: the most frequent remaining symbols take the shortest
// length, and within a length codes go up with the symbol value.
void huffmanEncoder::assignEncodingAndSize(int maxBits, literalNode* list, int n) {
  uint16_t code = 0;
  for (int b = 0; b <= maxBits; b++) {
    code = uint16_t(code << 1);
    int32_t m = bitCount_[b];
    if (b == 0 || m == 0) continue;
    literalNode* chunk = list + n - m;
    std::sort(chunk, chunk + m,
              [](const literalNode& a, const literalNode& c) { return a.literal < c.literal; });
    for (int i = 0; i < m; i++) {
      codes_[chunk[i].literal] = newhcode(reverseBits(code, uint8_t(b)), uint8_t(b));
      code++;
    }
    n -= m;
  }
}

int huffmanEncoder::bitLength(const uint16_t* freq, int len) const {
  int total = 0;
  for (int i = 0; i < len; i++) {
    if (freq[i] != 0) total += int(freq[i]) * hcodeLen(codes_[i]);
  }
  return total;
}

int huffmanEncoder::canEncodeLen(const uint16_t* freq, int len) const {
  int total = 0;
  for (int i = 0; i < len; i++) {
    if (freq[i] == 0) continue;
    if (codes_[i] == 0) return maxInt32;
    total += int(freq[i]) * hcodeLen(codes_[i]);
  }
  return total;
}

void huffmanEncoder::generateFixedLiteralEncoding() {
  for (int ch = 0; ch < 286; ch++) {
    uint16_t bits;
    uint8_t size;
    if (ch < 144) {
      bits = uint16_t(ch + 48);
      size = 8;
    } else if (ch < 256) {
      bits = uint16_t(ch + 400 - 144);
      size = 9;
    } else if (ch < 280) {
      bits = uint16_t(ch - 256);
      size = 7;
    } else {
      bits = uint16_t(ch + 192 - 280);
      size = 8;
    }
    codes_[ch] = newhcode(reverseBits(bits, size), size);
  }
}

void huffmanEncoder::generateFixedOffsetEncoding() {
  for (int ch = 0; ch < 30; ch++) codes_[ch] = newhcode(reverseBits(uint16_t(ch), 5), 5);
}

// Static storage, not the heap: first use allocates nothing either.
const huffmanEncoder& fixedLitEncoding() {
  static const huffmanEncoder e = [] {
    huffmanEncoder h(286);
    h.generateFixedLiteralEncoding();
    return h;
  }();
  return e;
}

const huffmanEncoder& fixedOffEncoding() {
  static const huffmanEncoder e = [] {
    huffmanEncoder h(30);
    h.generateFixedOffsetEncoding();
    return h;
  }();
  return e;
}

const huffmanEncoder& litOnlyOffEncoding() {
  static const huffmanEncoder e = [] {
    huffmanEncoder h(30);
    uint16_t freq[30] = {};
    freq[0] = 1;
    h.generate(freq, 30, 15);
    return h;
  }();
  return e;
}

}  // namespace flate
