// Checks one player's answer to a `start` order the way the match server
// does: every field against the order, the value count against the chunk
// count, the whole hash chain, and a sample of chunks recomputed here.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "proto/msg.h"

namespace arena {

// How much of each run is recomputed: chunk 0, the last chunk and this many
// more drawn at random.
inline constexpr int kRandomSamples = 6;

// Verifies res as the answer to start from a player whose `hello` announced
// helloThreads. The workload comes from the catalogue by the event's name,
// never from the player's text. Returns the event's rate (the mean rate of
// its runs) or, for a rejected result, an error whose message is the reason
// shown to the player. sampleSeed picks the random chunks.
base::Result<double> VerifyResult(const proto::Start& start, int64_t helloThreads,
                                  const proto::Result& res, uint64_t sampleSeed);

// The rate the run loop reports for n chunks in elapsedNs.
double RateOf(uint64_t chunks, int64_t elapsedNs);

}  // namespace arena
