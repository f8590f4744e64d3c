// compress/v1: text generation from the shared word list and the level-6
// compression of each chunk's text.
#include "workloads/compress.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include "base/check.h"
#include "bench/chain.h"

namespace workloads {
namespace {

// Each word padded to 16 bytes so the generator copies a fixed block and then
// advances by the word's true length; the padding is overwritten by what
// follows or falls past the cut.
struct packedWords {
  std::array<std::array<uint8_t, 16>, 4096> bytes{};
  std::array<uint8_t, 4096> len{};
};

const packedWords& packed() {
  static const packedWords pw = [] {
    packedWords t;
    const auto& words = bench::wordList();
    for (size_t i = 0; i < words.size(); i++) {
      std::memcpy(t.bytes[i].data(), words[i].data(), words[i].size());
      t.len[i] = static_cast<uint8_t>(words[i].size());
    }
    return t;
  }();
  return pw;
}

}  // namespace

void genText(std::vector<uint8_t>& dst, uint64_t p) {
  const packedWords& pw = packed();
  // Every write below stays inside kTextRoom: a group starts before
  // kTextBytes and adds at most 4 x (9 letters + 2 separator bytes), and the
  // widest store (16 bytes at a word's start) ends before that bound too.
  dst.resize(kTextRoom);
  uint8_t* out = dst.data();
  size_t n = 0;
  uint64_t state = p;
  while (n < kTextBytes) {
    uint64_t z = bench::splitmix64(state);
    for (int k = 0; k < 4; k++) {
      uint32_t v = static_cast<uint32_t>(z >> (16 * k)) & 0xFFFF;
      uint32_t w = ((v >> 8) * (v & 0xFF)) >> 4;
      std::memcpy(out + n, pw.bytes[w].data(), 16);
      n += pw.len[w];
      // The first rule that holds wins: 187 = 11 x 17 gives ". ".
      if (v % 17 == 0) {
        out[n] = '.';
        out[n + 1] = ' ';
        n += 2;
      } else if (v % 11 == 0) {
        out[n] = ',';
        out[n + 1] = ' ';
        n += 2;
      } else if (v % 97 == 0) {
        out[n++] = '\n';
      } else {
        out[n++] = ' ';
      }
    }
  }
  dst.resize(kTextBytes);
}

uint64_t CompressWorkload::ChunkParam(const bench::Hash& seed, uint64_t idx) const {
  return bench::PlainChunkParam(seed, idx);
}

std::unique_ptr<bench::Worker> CompressWorkload::NewWorker() const {
  return std::make_unique<compressWorker>();
}

void CompressWorkload::Prepare() const { (void)packed(); }

compressWorker::compressWorker() : sink_(&out_) {
  src_.reserve(kTextRoom);
  out_.reserve(kTextBytes);  // generated text compresses to well under this
  auto w = flate::NewWriter(&sink_, 6);
  QCHECK(w.ok(), "compress: level-6 writer refused");
  fw_ = std::move(w.value());
}

uint64_t compressWorker::Compute(uint64_t p) {
  genText(src_, p);
  out_.clear();
  fw_->Reset(&sink_);
  // An in-memory sink cannot fail, so the writer's results carry nothing.
  (void)fw_->Write(std::span<const uint8_t>(src_.data(), kTextBytes));
  (void)fw_->Close();
  uint64_t n = out_.size();
  uint64_t c = crc32_z(0, out_.data(), out_.size());
  return (n << 32) | c;
}

}  // namespace workloads
