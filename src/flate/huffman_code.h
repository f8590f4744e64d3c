// Length-limited canonical Huffman codes built from symbol counts, stored
// bit-reversed so the bit writer emits a code with one shift and one OR.
// Used by the block writer; the fixed codes are shared process-wide.
#pragma once

#include <cstdint>

namespace flate {

// Code word: bits 0-7 the length (0: no code), bits 8-23 the code reversed
// within its length.
using hcode = uint32_t;

inline constexpr hcode newhcode(uint16_t code, uint8_t length) {
  return uint32_t(length) | uint32_t(code) << 8;
}
inline constexpr uint8_t hcodeLen(hcode c) { return uint8_t(c); }
inline constexpr uint64_t code64(hcode c) { return c >> 8; }

// Reverses the low n bits of value.
uint16_t reverseBits(uint16_t value, uint8_t n);

struct literalNode {
  uint16_t literal;
  uint16_t freq;
};

class huffmanEncoder {
 public:
  explicit huffmanEncoder(int size) : size_(size) {}

  // Rebuilds the codes of symbols 0..len-1 from freq with no code longer
  // than maxBits; codes of later symbols are left as they are.
  void generate(const uint16_t* freq, int len, int maxBits);
  // Sum of freq[i] * code length over used symbols.
  int bitLength(const uint16_t* freq, int len) const;
  // As bitLength, but 2147483647 if a used symbol has no code.
  int canEncodeLen(const uint16_t* freq, int len) const;

  int size() const { return size_; }
  const hcode* codes() const { return codes_; }
  hcode code(int sym) const { return codes_[sym]; }
  const int32_t* bitCount() const { return bitCount_; }

  void generateFixedLiteralEncoding();
  void generateFixedOffsetEncoding();

 private:
  void bitCounts(literalNode* list, int n, int maxBits);
  void assignEncodingAndSize(int maxBits, literalNode* list, int n);

  int size_;
  // Storage rounded up to the largest alphabet's power of two; unused
  // entries stay zero.
  hcode codes_[512] = {};
  int32_t bitCount_[17] = {};
  literalNode freqcache_[287] = {};
};

// Process-wide constant encoders, built once on first use.
const huffmanEncoder& fixedLitEncoding();
const huffmanEncoder& fixedOffEncoding();
// A distance code with only symbol 0 (1 bit), for literal-only blocks.
const huffmanEncoder& litOnlyOffEncoding();

}  // namespace flate
