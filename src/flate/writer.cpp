// The compressor frame: cuts input into batches of at most 65535 bytes, runs
// the level's match finder on each and hands tokens or raw bytes to the block
// writer. Used by the compress and web workloads.
#include "flate/writer.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "flate/compressor.h"

namespace flate {

namespace {

constexpr int32_t windowSize = maxStoreBlockSize;
constexpr unsigned fastNewTablePenalty = 7;

base::Error closedWriter() { return base::Error("flate: closed writer"); }

}  // namespace

base::Result<std::unique_ptr<Writer>> NewWriter(Sink* sink, int level) {
  if (level < -2 || level > 9) {
    return base::Error(
        base::Sprintf("flate: invalid compression level %d: want value in range [-2, 9]", level));
  }
  if (level == -1) level = 6;
  if (level != 1 && level != 6) {
    return base::Error(base::Sprintf("flate: compression level %d is not supported yet", level));
  }
  std::unique_ptr<Writer> wr(new Writer());
  wr->impl_ = std::make_unique<Writer::Impl>(sink);
  Writer::Impl& d = *wr->impl_;
  d.level = level;
  d.w.setLogNewTablePenalty(fastNewTablePenalty);
  if (level == 1) {
    d.fast = std::make_unique<fastEncL1>();
  } else {
    d.fast = std::make_unique<fastEncL6>();
  }
  return wr;
}

Writer::Writer() = default;
Writer::~Writer() = default;

base::Result<size_t> Writer::Write(std::span<const uint8_t> p) { return impl_->write(p); }
base::Result<void> Writer::Close() { return impl_->close(); }
void Writer::Reset(Sink* sink) { impl_->reset(sink); }

base::Result<size_t> Writer::Impl::write(std::span<const uint8_t> p) {
  if (closed) return closedWriter();
  if (err) return *err;
  size_t total = p.size();
  while (!p.empty()) {
    if (windowEnd == windowSize || sync) deflateFast();
    size_t n = std::min(p.size(), size_t(windowSize - windowEnd));
    std::memcpy(window.get() + windowEnd, p.data(), n);
    windowEnd += int32_t(n);
    p = p.subspan(n);
    if (err) return *err;
  }
  return total;
}

void Writer::Impl::writeStoredBlock(std::span<const uint8_t> b) {
  w.writeStoredHeader(int(b.size()), false);
  if (!w.err()) w.writeBytes(b);
  if (w.err()) err = *w.err();
}

// A full window is compressed only when more input arrives or at close, so
// the last batch of a stream is always the one written with sync.
void Writer::Impl::deflateFast() {
  std::span<const uint8_t> b(window.get(), size_t(windowEnd));
  if (windowEnd < windowSize) {
    if (!sync) return;
    if (windowEnd < 128) {
      // Too short to search: stored, or literals only.
      if (windowEnd == 0) return;
      if (windowEnd <= 32) {
        writeStoredBlock(b);
      } else {
        w.writeBlockHuff(false, b, true);
        if (w.err()) err = *w.err();
      }
      tokens->Reset();
      windowEnd = 0;
      fast->reset();
      return;
    }
  }
  fast->encode(tokens.get(), b);
  uint32_t n = tokens->n;
  if (n == 0) {
    writeStoredBlock(b);
  } else {
    if (n > uint32_t(windowEnd - (windowEnd >> 4))) {
      // Matching removed less than a sixteenth: literals only.
      w.writeBlockHuff(false, b, sync);
    } else {
      w.writeBlockDynamic(tokens.get(), false, b, sync);
    }
    if (w.err()) err = *w.err();
  }
  tokens->Reset();
  windowEnd = 0;
}

base::Result<void> Writer::Impl::close() {
  if (closed) return {};
  if (err) return *err;
  sync = true;
  deflateFast();
  if (err) return *err;
  // Every stream ends with an empty final fixed block.
  w.writeStoredHeader(0, true);
  if (w.err()) return *(err = *w.err());
  w.flush();
  if (w.err()) return *(err = *w.err());
  closed = true;
  w.reset(nullptr);
  return {};
}

void Writer::Impl::fillWindow(std::span<const uint8_t> dict) {
  if (dict.size() > maxMatchOffset) dict = dict.last(maxMatchOffset);
  fast->encode(tokens.get(), dict);
  tokens->Reset();
}

void Writer::Impl::reset(Sink* sink) {
  w.reset(sink);
  sync = false;
  err.reset();
  closed = false;
  windowEnd = 0;
  fast->reset();
  tokens->Reset();
  // No preset dictionary: this only lets the finder check its position base.
  fillWindow({});
}

}  // namespace flate
