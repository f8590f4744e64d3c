// The Writer's state: the input window of one batch, the token buffer, the
// level's match finder and the block writer. Internal to the compressor and
// its tests.
#pragma once

#include <memory>
#include <optional>

#include "flate/fast_encoder.h"
#include "flate/huffman_bit_writer.h"
#include "flate/token.h"
#include "flate/writer.h"

namespace flate {

struct Writer::Impl {
  explicit Impl(Sink* sink) : w(sink) {}

  base::Result<size_t> write(std::span<const uint8_t> p);
  base::Result<void> close();
  void reset(Sink* sink);

  void deflateFast();
  void writeStoredBlock(std::span<const uint8_t> b);
  void fillWindow(std::span<const uint8_t> dict);

  int level = 0;
  huffmanBitWriter w;
  std::unique_ptr<uint8_t[]> window{new uint8_t[maxStoreBlockSize]};
  int32_t windowEnd = 0;
  std::optional<base::Error> err;
  bool closed = false;
  std::unique_ptr<Tokens> tokens{new Tokens};
  std::unique_ptr<fastEnc> fast;
  bool sync = false;
};

}  // namespace flate
