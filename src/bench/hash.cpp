// SHA-256 through libcrypto, which picks the SHA extensions at run time.
#include "bench/hash.h"

#include <openssl/sha.h>

namespace bench {

std::string Hash::String() const {
  static const char digits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < b.size(); i++) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}

Hash Sha256(const void* p, size_t n) {
  Hash h;
  SHA256(static_cast<const unsigned char*>(p), n, h.b.data());
  return h;
}

}  // namespace bench
