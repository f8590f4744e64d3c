/*
 * Each chunk fills a 64 KiB buffer from its parameter with splitmix64, then runs 128 SHA-256
 * passes over it, each pass's digest overwriting the buffer's first 32 bytes; the chunk's value is
 * the final digest's first 8 bytes, little-endian.
 */
#include "workloads/hash.h"

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "bench/chain.h"

namespace workloads {
namespace {

class hashWorker final : public bench::Worker {
 public:
  hashWorker() : buf_(65536) {}

  uint64_t Compute(uint64_t p) override {
    uint64_t state = p;
    for (size_t off = 0; off < buf_.size(); off += 8) {
      bench::PutLE64(buf_.data() + off, bench::splitmix64(state));
    }
    uint8_t d[32] = {};
    for (int pass = 0; pass < 128; pass++) {
      // The first pass writes the zeroed digest here, so the generated leading 32 bytes are never
      // hashed.
      std::memcpy(buf_.data(), d, 32);
      SHA256(buf_.data(), buf_.size(), d);
    }
    return bench::GetLE64(d);
  }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace

uint64_t HashWorkload::ChunkParam(const bench::Hash& seed, uint64_t idx) const {
  return bench::PlainChunkParam(seed, idx);
}

std::unique_ptr<bench::Worker> HashWorkload::NewWorker() const {
  return std::make_unique<hashWorker>();
}

}  // namespace workloads
