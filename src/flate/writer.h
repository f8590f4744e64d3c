// The DEFLATE compressor as its users see it: a Writer at a level over a
// sink produces a raw DEFLATE stream whose bytes are fixed bit for bit.
// Used by the compress and web workloads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace flate {

// Where compressed bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> Write(std::span<const uint8_t> p) = 0;
};

// A sink that appends to a growable byte buffer; never fails.
class VectorSink final : public Sink {
 public:
  explicit VectorSink(std::vector<uint8_t>* out) : out_(out) {}
  base::Result<void> Write(std::span<const uint8_t> p) override {
    out_->insert(out_->end(), p.begin(), p.end());
    return {};
  }

 private:
  std::vector<uint8_t>* out_;
};

class Writer;

// Creates a writer at level (1 and 6; -1 means 6) over sink. The sink is
// borrowed and must outlive the writer or the next Reset.
base::Result<std::unique_ptr<Writer>> NewWriter(Sink* sink, int level);

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Compresses p; returns the number of bytes taken.
  base::Result<size_t> Write(std::span<const uint8_t> p);
  // Writes what is pending and the final block.
  base::Result<void> Close();
  // Restarts on a new sink, keeping every buffer; output then equals that of
  // a new writer.
  void Reset(Sink* sink);

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Writer>> NewWriter(Sink* sink, int level);
  friend struct WriterTestAccess;  // the compressor's own tests reach the match finder
  Writer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace flate
