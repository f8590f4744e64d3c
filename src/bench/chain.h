// Seeds, chunk parameters and the hash chain: every byte that makes a run
// reproducible on another machine. Also the generators that the workloads
// share: the SplitMix64 step and the 4096-word list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/hash.h"
#include "bench/workload.h"

namespace bench {

// SHA-256 of "quorlin/v1/seed/" + name + seed (LE64) + run (LE64).
Hash RunSeed(std::string_view name, uint64_t seed, int64_t run);
// SHA-256 of the 32 seed bytes followed by idx (LE64).
Hash chunkHash(const Hash& seed, uint64_t idx);
// Bytes 0 to 7 of h, little-endian.
inline uint64_t paramFromHash(const Hash& h) { return GetLE64(h.b.data()); }
// The plain chunk parameter that most workloads use as their ChunkParam.
inline uint64_t PlainChunkParam(const Hash& seed, uint64_t idx) {
  return paramFromHash(chunkHash(seed, idx));
}
// SHA-256 of prev + idx + param + val (each LE64).
Hash ChainStep(const Hash& prev, uint64_t idx, uint64_t param, uint64_t val);
// Folds values in chunk order, starting from the run seed.
Hash Chain(const Workload& w, std::span<const uint64_t> values, const Hash& seed);

// One SplitMix64 draw; advances state.
inline uint64_t splitmix64(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The shared list of 4096 generated words, built once on first use.
const std::vector<std::string>& wordList();

}  // namespace bench
