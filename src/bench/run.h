// The timed run loop: worker threads take chunk numbers until the deadline,
// values are gathered in chunk order and folded into the hash chain.
// Event execution calls Run once per run of an event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "bench/workload.h"
#include "platform/telemetry.h"

namespace bench {

// The input of one run.
struct Options {
  uint64_t Seed = 0;                      // event seed given by the server
  int64_t Run = 0;                        // run number within the event, from 0
  int64_t Threads = 0;                    // worker threads; below 1 means 1
  int64_t Duration = 0;                   // ns during which chunks are handed out
  telemetry::Sampler* Sampler = nullptr;  // optional; read by a side task
  int64_t SampleEvery = 0;                // ns; 0 or less means 500 ms
  // Optional progress callback: chunks completed so far, ns since the start.
  std::function<void(uint64_t chunks, int64_t elapsedNs)> OnProgress;
};

// The result of one run; sent inside the `result` message.
struct RunResult {
  std::string Workload;
  uint64_t Seed = 0;
  int64_t Run = 0;
  int64_t Threads = 0;
  int64_t Duration = 0;
  int64_t Elapsed = 0;
  uint64_t Chunks = 0;
  double Rate = 0;
  std::string FinalHash;
  std::vector<uint64_t> Values;
  std::vector<telemetry::Reading> Telemetry;
};

// Runs one timed run and blocks until it is over. A cancelled token stops
// the workers before their next chunk; the partial result is returned.
RunResult Run(const base::CancelToken& ctx, const Workload& w, const Options& opt);

}  // namespace bench
