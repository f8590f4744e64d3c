// The greedy match finders of levels 1 and 6 over a rolling history buffer,
// with a position base that keeps hash entries valid while the history moves
// and makes them unreachable after a reset. Used by the Writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "flate/token.h"

namespace flate {

struct tableEntry {
  int32_t offset;
};

struct tableEntryPrev {
  tableEntry cur;
  tableEntry prev;
};

// The history and position base shared by the fast finders. A table entry
// holds position + cur; anything 32768 or more behind the current position
// can never be used as a candidate.
class fastGen {
 public:
  static constexpr int32_t histCapacity = 5 * maxStoreBlockSize;
  // cur is rebased before it could overflow a signed 32-bit entry.
  static constexpr int32_t bufferReset = INT32_MAX - histCapacity - maxStoreBlockSize;

  fastGen();
  int32_t cur() const { return cur_; }
  // For tests: moves the position base (e.g. near its rebase threshold).
  void setCur(int32_t v) { cur_ = v; }

 protected:
  int32_t addBlock(std::span<const uint8_t> src);
  void resetGen();

  std::unique_ptr<uint8_t[]> hist_;
  int32_t histLen_ = 0;
  int32_t cur_ = maxStoreBlockSize;
};

class fastEnc : public fastGen {
 public:
  virtual ~fastEnc() = default;
  virtual void encode(Tokens* dst, std::span<const uint8_t> src) = 0;
  virtual void reset() = 0;
};

// Level 1: one table of single candidates over 5-byte hashes.
class fastEncL1 final : public fastEnc {
 public:
  fastEncL1();
  void encode(Tokens* dst, std::span<const uint8_t> src) override;
  void reset() override { resetGen(); }

 private:
  static constexpr int tableBits = 15;
  std::unique_ptr<tableEntry[]> table_;
};

// Level 6: a short table over 4-byte hashes and a long table over 7-byte
// hashes that keeps the two latest positions per slot.
class fastEncL6 final : public fastEnc {
 public:
  fastEncL6();
  void encode(Tokens* dst, std::span<const uint8_t> src) override;
  void reset() override { resetGen(); }

 private:
  static constexpr int tableBits = 15;
  std::unique_ptr<tableEntry[]> table_;
  std::unique_ptr<tableEntryPrev[]> bTable_;
};

}  // namespace flate
