// The token buffer between the match finders and the block writer: literals
// and matches of one block with running symbol histograms, and the cheap
// entropy estimate the block writer uses to judge a fresh Huffman table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace flate {

// A token is a literal (< 256), the end-of-block marker (256) or a match:
// bit 30 set | (length-3) << 22 | distance code << 16 | (distance-1).
using token = uint32_t;

inline constexpr uint32_t matchType = 1u << 30;
inline constexpr int maxMatchOffset = 32768;
inline constexpr int maxStoreBlockSize = 65535;

namespace detail {
constexpr std::array<uint8_t, 32> makeLengthBase() {
  return {0,  1,  2,  3,  4,  5,  6,  7,   8,   10,  12,  14,  16,  20, 24, 28,
          32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 255, 0,  0,  0};
}
constexpr std::array<uint8_t, 256> makeLengthCodes() {
  std::array<uint8_t, 256> t{};
  auto base = makeLengthBase();
  for (int x = 0; x < 256; x++) {
    int c = 0;
    while (c + 1 < 28 && base[c + 1] <= x) c++;
    t[x] = uint8_t(c);
  }
  t[255] = 28;  // length 258 has its own code; 257 stays in code 27
  return t;
}
constexpr std::array<uint32_t, 32> makeOffsetBase() {
  return {0,    1,    2,    3,    4,    6,     8,     12,    16,  24,   32,
          48,   64,   96,   128,  192,  256,   384,   512,   768, 1024, 1536,
          2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 0,   0};
}
constexpr std::array<uint32_t, 256> makeOffsetCodes(uint32_t add) {
  std::array<uint32_t, 256> t{};
  auto base = makeOffsetBase();
  for (uint32_t d = 0; d < 256; d++) {
    uint32_t c = 0;
    while (c + 1 < 30 && base[c + 1] <= d) c++;
    t[d] = c + add;
  }
  return t;
}
}  // namespace detail

// RFC 1951 length codes (index c of symbol 257 + c) by length-3, and per code
// the first length-3 and the number of extra bits.
inline constexpr auto lengthCodes = detail::makeLengthCodes();
inline constexpr auto lengthBase = detail::makeLengthBase();
inline constexpr std::array<int8_t, 32> lengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};
// RFC 1951 distance codes by distance-1 below 256 (offsetCodes) and by bits
// 7-14 of distance-1 above (offsetCodes14, already +14); per code the first
// distance-1 and the number of extra bits.
inline constexpr auto offsetCodes = detail::makeOffsetCodes(0);
inline constexpr auto offsetCodes14 = detail::makeOffsetCodes(14);
inline constexpr auto offsetBase = detail::makeOffsetBase();
inline constexpr std::array<int8_t, 32> offsetExtraBits = {0,  0,  0,  0,  1,  1,  2,  2,  3, 3, 4,
                                                           4,  5,  5,  6,  6,  7,  7,  8,  8, 9, 9,
                                                           10, 10, 11, 11, 12, 12, 13, 13, 0, 0};

inline uint32_t lengthCode(uint32_t lenMinus3) { return lengthCodes[lenMinus3 & 255]; }

inline uint32_t offsetCode(uint32_t distMinus1) {
  if (distMinus1 < 256) return offsetCodes[distMinus1];
  return offsetCodes14[(distMinus1 >> 7) & 255];
}

// log2 approximation whose exact 32-bit float results feed block decisions;
// every operation is rounded on its own (the library is built without FMA
// contraction).
float mFastLog2(float v);

struct Tokens {
  // Entry 0 counts end-of-block markers, 1 + c counts length code c.
  uint16_t extraHist[32] = {};
  uint16_t offHist[32] = {};
  uint16_t litHist[256] = {};
  int64_t nFilled = 0;
  // Number of tokens in use; callers keep it at most 65536.
  uint32_t n = 0;
  token tokens[65536];

  void AddLiteral(uint8_t b) {
    tokens[n++] = b;
    litHist[b]++;
  }
  void AddLiterals(const uint8_t* p, size_t len) {
    for (size_t i = 0; i < len; i++) AddLiteral(p[i]);
  }
  void AddEOB() {
    tokens[n++] = 256;
    extraHist[0]++;
  }
  void AddMatch(uint32_t lenMinus3, uint32_t distMinus1) {
    uint32_t oc = offsetCode(distMinus1);
    extraHist[1 + lengthCode(lenMinus3)]++;
    offHist[oc]++;
    tokens[n++] = matchType | lenMinus3 << 22 | oc << 16 | distMinus1;
  }
  // A match of any length >= 3 as pieces of at most 258 bytes; a piece is cut
  // to 255 when a full 258 would leave a remainder of 1 or 2.
  void AddMatchLong(int32_t length, uint32_t distMinus1) {
    uint32_t oc = offsetCode(distMinus1);
    while (length > 0) {
      int32_t p = length;
      if (p > 258) p = length > 261 ? 258 : 255;
      length -= p;
      uint32_t x = uint32_t(p - 3);
      extraHist[1 + lengthCode(x)]++;
      offHist[oc]++;
      tokens[n++] = matchType | x << 22 | oc << 16 | distMinus1;
    }
  }
  // Clears tokens and histograms; an already empty buffer is left untouched.
  void Reset();
  std::span<const token> Slice() const { return {tokens, n}; }
  int EstimatedBits() const;
};

}  // namespace flate
