// Hash: a SHA-256 digest passed by value, and the SHA-256 helper used by the
// seeds, the chunk parameters and the hash chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct Hash {
  std::array<uint8_t, 32> b{};

  // 64 lower-case hexadecimal digits, byte 0 first, high nibble first.
  std::string String() const;
  bool operator==(const Hash&) const = default;
};

// SHA-256 of n bytes at p.
Hash Sha256(const void* p, size_t n);

// Stores v as 8 bytes, least significant first.
inline void PutLE64(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; i++) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetLE64(const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | src[i];
  return v;
}

}  // namespace bench
