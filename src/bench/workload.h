// The workload contract: a Workload defines what one chunk computes, a Worker
// computes chunks on one thread with its own scratch memory. Preparer and
// Unavailable are optional capabilities found with dynamic_cast.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "bench/hash.h"

namespace bench {

class Worker {
 public:
  virtual ~Worker() = default;
  // The chunk's value for parameter p. Nothing the worker keeps between
  // chunks may change a later value.
  virtual uint64_t Compute(uint64_t p) = 0;
};

class Workload {
 public:
  virtual ~Workload() = default;
  // Pure: called concurrently from every worker thread and again by Chain.
  virtual uint64_t ChunkParam(const Hash& seed, uint64_t idx) const = 0;
  // Name with version, such as "hash/v1".
  virtual std::string Name() const = 0;
  virtual std::unique_ptr<Worker> NewWorker() const = 0;
};

// Builds shared tables ahead of timing; idempotent and safe concurrently.
class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual void Prepare() const = 0;
};

// Reports why the workload cannot run on this machine.
class Unavailable {
 public:
  virtual ~Unavailable() = default;
  virtual base::Result<void> CheckAvailable() const = 0;
};

}  // namespace bench
