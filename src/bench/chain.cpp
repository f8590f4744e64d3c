// Run seeds, chunk hashes and the hash chain. Inputs are laid out in
// fixed-size local buffers: no allocation per chunk.
#include "bench/chain.h"

#include <cstring>
#include <mutex>

namespace bench {

Hash RunSeed(std::string_view name, uint64_t seed, int64_t run) {
  static constexpr std::string_view kDomain = "quorlin/v1/seed/";
  std::string buf;
  // The reservation covers the prefix, the name and the 16 tail bytes, so the appends do not
  // reallocate.
  buf.reserve(kDomain.size() + name.size() + 16);
  buf.append(kDomain);
  buf.append(name);
  uint8_t tail[16];
  PutLE64(tail, seed);
  PutLE64(tail + 8, static_cast<uint64_t>(run));
  buf.append(reinterpret_cast<const char*>(tail), sizeof tail);
  return Sha256(buf.data(), buf.size());
}

Hash chunkHash(const Hash& seed, uint64_t idx) {
  uint8_t buf[40];
  std::memcpy(buf, seed.b.data(), 32);
  PutLE64(buf + 32, idx);
  return Sha256(buf, sizeof buf);
}

Hash ChainStep(const Hash& prev, uint64_t idx, uint64_t param, uint64_t val) {
  uint8_t buf[56];
  std::memcpy(buf, prev.b.data(), 32);
  PutLE64(buf + 32, idx);
  PutLE64(buf + 40, param);
  PutLE64(buf + 48, val);
  return Sha256(buf, sizeof buf);
}

Hash Chain(const Workload& w, std::span<const uint64_t> values, const Hash& seed) {
  // An empty values list gives the seed itself; each step hashes the previous one, so swapping two
  // values changes the result.
  Hash h = seed;
  for (size_t i = 0; i < values.size(); i++) {
    h = ChainStep(h, i, w.ChunkParam(seed, i), values[i]);
  }
  return h;
}

const std::vector<std::string>& wordList() {
  static const std::vector<std::string> words = [] {
    static constexpr char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz";
    std::vector<std::string> out;
    out.reserve(4096);
    // Fixed starting state, so every process builds the same words.
    uint64_t state = 0x636F6D7072657373ULL;  // "compress"
    for (int i = 0; i < 4096; i++) {
      // Word lengths run from 1 to 9 letters.
      uint64_t len = splitmix64(state) % 9 + 1;
      std::string word;
      for (uint64_t k = 0; k < len; k++) {
        uint64_t z = splitmix64(state);
        uint64_t a = z & 0xFF, b = (z >> 8) & 0xFF;
        // The product of two random bytes shifted right by 8 lies in 0 to 254 and leans toward
        // small numbers, so early letters of kLetters come up more often.
        word += kLetters[((a * b) >> 8) % 26];
      }
      out.push_back(std::move(word));
    }
    return out;
  }();
  return words;
}

}  // namespace bench
