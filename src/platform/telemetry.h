// Telemetry samples of the machine (processor load, temperature, clock) and
// the Sampler interface that produces them. The meter and the run loop's
// sampling side task read a Sampler; platform files implement Default().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace telemetry {

// One telemetry sample. Optional fields are absent when not measured.
struct Reading {
  int64_t At = 0;  // ns since the start of the run
  std::optional<double> CPUPct;
  std::optional<double> TempC;
  std::optional<double> ClockMHz;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual std::string Name() const = 0;
  // Takes one sample now; its At is 0.
  virtual base::Result<Reading> Read() = 0;
};

// The platform's default sampler; a new one on every call.
std::unique_ptr<Sampler> Default();

}  // namespace telemetry
