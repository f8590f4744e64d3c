// hash/v1: SHA-256 throughput over a 64 KiB buffer of generated words,
// hashed 128 times per chunk with each digest fed back into the buffer.
#pragma once

#include "bench/workload.h"

namespace workloads {

class HashWorkload final : public bench::Workload {
 public:
  uint64_t ChunkParam(const bench::Hash& seed, uint64_t idx) const override;
  std::string Name() const override { return "hash/v1"; }
  std::unique_ptr<bench::Worker> NewWorker() const override;
};

}  // namespace workloads
