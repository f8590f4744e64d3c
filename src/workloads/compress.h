// compress/v1: every chunk generates 256 KiB of word-like text from its
// parameter and compresses it at level 6; the value packs the stream's length
// and CRC-32. Registered under the kind "compress".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/workload.h"
#include "flate/writer.h"

namespace workloads {

// Length of the text that genText produces, and the room its buffer needs:
// a group of four words may run up to 43 bytes past the cut before it.
inline constexpr size_t kTextBytes = 262144;
inline constexpr size_t kTextRoom = kTextBytes + 64;

class CompressWorkload final : public bench::Workload, public bench::Preparer {
 public:
  uint64_t ChunkParam(const bench::Hash& seed, uint64_t idx) const override;
  std::string Name() const override { return "compress/v1"; }
  std::unique_ptr<bench::Worker> NewWorker() const override;
  // Builds the shared word list.
  void Prepare() const override;
};

// Replaces the contents of dst with the 262144 bytes of text for parameter p.
// dst keeps its capacity; once it holds kTextRoom bytes it never reallocates.
void genText(std::vector<uint8_t>& dst, uint64_t p);

// One thread's scratch: the text buffer, the compressed output and a level-6
// writer, all reused for every chunk.
class compressWorker final : public bench::Worker {
 public:
  compressWorker();
  uint64_t Compute(uint64_t p) override;
  // The compressed stream of the last Compute.
  const std::vector<uint8_t>& Stream() const { return out_; }

 private:
  std::vector<uint8_t> src_;
  std::vector<uint8_t> out_;
  flate::VectorSink sink_;
  std::unique_ptr<flate::Writer> fw_;
};

}  // namespace workloads
