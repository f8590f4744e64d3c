// The block writer: packs bits of a raw DEFLATE stream, writes stored, fixed
// and dynamic blocks, and chooses per batch among them (keeping a dynamic
// block open across batches when its table still pays). Used by the Writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "flate/huffman_code.h"
#include "flate/token.h"
#include "flate/writer.h"

namespace flate {

class huffmanBitWriter {
 public:
  explicit huffmanBitWriter(Sink* sink);

  void reset(Sink* sink);
  const std::optional<base::Error>& err() const { return err_; }
  void setLogNewTablePenalty(unsigned v) { logNewTablePenalty_ = v; }

  void writeBits(uint64_t value, uint8_t n) {
    bits_ |= value << nbits_;
    nbits_ += n;
    if (nbits_ >= 48) flushBits();
  }
  void writeCode(hcode c) {
    bits_ |= code64(c) << nbits_;
    nbits_ += hcodeLen(c);
    if (nbits_ >= 48) flushBits();
  }
  void flush();
  void writeBytes(std::span<const uint8_t> data);

  void writeStoredHeader(int length, bool eof);
  void writeFixedHeader(bool eof);
  void writeDynamicHeader(int litCount, int distCount, int clenCount, bool eof);

  void generateCodegen(int litCount, int distCount, const huffmanEncoder& litEnc,
                       const huffmanEncoder& distEnc);
  int codegens() const;
  // (size in bits of a dynamic header without its symbols, clenCount).
  std::pair<int, int> headerSize() const;
  std::pair<int, int> dynamicSize(const huffmanEncoder& litEnc, const huffmanEncoder& distEnc,
                                  int extra) const;
  int dynamicReuseSize(const huffmanEncoder& litEnc, const huffmanEncoder& distEnc) const;
  int fixedSize(int extra) const;
  int extraBitSize() const;

  void writeTokens(std::span<const token> tokens, const hcode* le, const hcode* oe);

  // Block type choice for one batch (see the .cpp for the rules).
  void writeBlockDynamic(Tokens* tokens, bool eof, std::span<const uint8_t> input, bool sync);
  void writeBlockHuff(bool eof, std::span<const uint8_t> input, bool sync);

  const uint8_t* codegen() const { return codegen_; }
  const uint16_t* codegenFreq() const { return codegenFreq_; }
  uint16_t* literalFreq() { return literalFreq_; }
  uint16_t* offsetFreq() { return offsetFreq_; }
  const huffmanEncoder& literalEncoding() const { return *literalEncoding_; }
  const huffmanEncoder& codegenEncoding() const { return codegenEncoding_; }
  int prevHeader() const { return prevHeader_; }

 private:
  void flushBits();
  void write(std::span<const uint8_t> p);
  void writeOwedEOB();
  void generate();
  bool canReuse(const Tokens& t) const;
  std::pair<int, int> indexTokens(const Tokens& t);
  void writeStored(std::span<const uint8_t> input, bool eof);
  void writeFixed(Tokens* tokens, bool eof, bool sync);

  Sink* writer_;
  uint64_t bits_ = 0;
  uint8_t nbits_ = 0;
  uint8_t nbytes_ = 0;
  bool wroteHuffman_ = false;
  huffmanEncoder* literalEncoding_;
  huffmanEncoder* tmpLitEncoding_;
  huffmanEncoder litEncA_{286};
  huffmanEncoder litEncB_{286};
  huffmanEncoder offsetEncoding_{30};
  huffmanEncoder codegenEncoding_{19};
  std::optional<base::Error> err_;
  int prevHeader_ = 0;
  unsigned logNewTablePenalty_ = 0;
  // 246 bytes trigger a write-out; 6 more from the last spill plus the 8-byte
  // store of the spill itself fit.
  uint8_t bytes_[264] = {};
  uint16_t literalFreq_[289] = {};
  uint16_t offsetFreq_[32] = {};
  uint16_t codegenFreq_[19] = {};
  uint8_t codegen_[286 + 30 + 1] = {};
};

}  // namespace flate
