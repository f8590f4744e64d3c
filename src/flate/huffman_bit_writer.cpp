// Bit packing, block headers, size estimates and the per-batch choice of
// block type. Every comparison here decides output bytes, so each estimate is
// computed exactly as the format of the stream requires. Used by the Writer.
#include "flate/huffman_bit_writer.h"

#include <climits>
#include <cstring>

namespace flate {

namespace {

// RFC 1951 order in which code-length code lengths are transmitted.
constexpr uint8_t codegenOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Ends the codegen_ sequence; its entries are lengths 0 to 15, symbols 16 to 18 and repeat counts
// up to 127, so 255 never occurs as data.
constexpr uint8_t badCode = 255;
constexpr int fixedTokenLimit = 250;    // fixed blocks only for smaller batches
constexpr int fixedReuseMargin = 7;     // bits a fixed block must save against a reused table
constexpr int literalOnlyHeader = 560;  // assumed header bits when no table is open
constexpr int quickTestMin = 1024;      // inputs above this get the uniformity test

// Writes 8 bytes though callers advance by 6; the stage is written out on reaching 246, so the
// last store is at offset 240 and bytes_ needs room through byte 247.
void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Adds onto h, which the caller clears; sums are kept in 16 bits, so a value seen more than 65535
// times wraps. For 8194 bytes, 2 are counted singly and the rest in quarters of 2048.
void histogram(std::span<const uint8_t> b, uint16_t* h) {
  if (b.size() >= 8192) {
    // Four interleaved quarters keep independent counters busy.
    size_t n = b.size() & 3;
    for (size_t i = 0; i < n; i++) h[b[i]]++;
    b = b.subspan(n);
    size_t q = b.size() / 4;
    const uint8_t* x = b.data();
    const uint8_t* y = x + q;
    const uint8_t* z = y + q;
    const uint8_t* w = z + q;
    uint32_t c[4][256] = {};
    for (size_t i = 0; i < q; i++) {
      c[0][x[i]]++;
      c[1][y[i]]++;
      c[2][z[i]]++;
      c[3][w[i]]++;
    }
    for (int i = 0; i < 256; i++) h[i] = uint16_t(h[i] + c[0][i] + c[1][i] + c[2][i] + c[3][i]);
    return;
  }
  for (uint8_t v : b) h[v]++;
}

}  // namespace

// literalEncoding_ is the open block's literal table and tmpLitEncoding_ a scratch one;
// writeBlockHuff swaps them when it opens a new block.
huffmanBitWriter::huffmanBitWriter(Sink* sink)
    : writer_(sink), literalEncoding_(&litEncA_), tmpLitEncoding_(&litEncB_) {}

// The tables keep their contents, but with prevHeader_ 0 none counts as open, and a stored sink
// error is forgotten.
void huffmanBitWriter::reset(Sink* sink) {
  writer_ = sink;
  bits_ = 0;
  nbits_ = 0;
  nbytes_ = 0;
  err_.reset();
  prevHeader_ = 0;
  wroteHuffman_ = false;
}

void huffmanBitWriter::write(std::span<const uint8_t> p) {
  if (err_) return;
  if (writer_ == nullptr) {
    err_ = base::Error("flate: internal error: write without a sink");
    return;
  }
  auto r = writer_->Write(p);
  if (!r.ok()) err_ = r.error();
}

void huffmanBitWriter::flushBits() {
  uint64_t bits = bits_;
  bits_ >>= 48;
  nbits_ -= 48;
  store64(bytes_ + nbytes_, bits);
  nbytes_ += 6;
  if (nbytes_ >= 246) {
    // After a sink error the staged bytes are dropped so the stage never
    // overruns; nothing more reaches the sink anyway.
    if (!err_) write({bytes_, nbytes_});
    nbytes_ = 0;
  }
}

// prevHeader_ above 0 marks a dynamic block whose header is written but whose end-of-block code is
// still owed.
void huffmanBitWriter::writeOwedEOB() {
  if (prevHeader_ > 0) {
    writeCode(literalEncoding_->code(256));
    prevHeader_ = 0;
  }
}

// Pads the partial last byte with zero bits: 13 pending bits give two bytes, the second holding 5
// bits and 3 padding bits. After an error the pending bits are discarded.
void huffmanBitWriter::flush() {
  if (err_) {
    nbits_ = 0;
    return;
  }
  writeOwedEOB();
  uint8_t n = nbytes_;
  while (nbits_ != 0) {
    bytes_[n++] = uint8_t(bits_);
    bits_ >>= 8;
    nbits_ = nbits_ > 8 ? uint8_t(nbits_ - 8) : 0;
  }
  bits_ = 0;
  if (n > 0) write({bytes_, n});
  nbytes_ = 0;
}

void huffmanBitWriter::writeBytes(std::span<const uint8_t> data) {
  if (err_) return;
  if (nbits_ & 7) {
    err_ = base::Error("flate: internal error: writeBytes with unfinished bits");
    return;
  }
  uint8_t n = nbytes_;
  while (nbits_ != 0) {
    bytes_[n++] = uint8_t(bits_);
    bits_ >>= 8;
    nbits_ -= 8;
  }
  if (n != 0) write({bytes_, n});
  nbytes_ = 0;
  write(data);
}

// A stored header is 3 bits (BTYPE 00), padding to a byte boundary, then LEN and its complement
// NLEN; length 5 gives 0x0005 and 0xFFFA.
void huffmanBitWriter::writeStoredHeader(int length, bool eof) {
  if (err_) return;
  writeOwedEOB();
  if (length == 0 && eof) {
    // An empty final fixed block: 3 header bits and the 7-bit end-of-block.
    writeFixedHeader(true);
    writeBits(0, 7);
    flush();
    return;
  }
  writeBits(eof ? 1 : 0, 3);
  flush();
  writeBits(uint64_t(length), 16);
  writeBits(uint64_t(~length & 0xFFFF), 16);
}

void huffmanBitWriter::writeFixedHeader(bool eof) {
  if (err_) return;
  writeOwedEOB();
  writeBits(eof ? 3 : 2, 3);
}

// Bits go out least significant first, so 4 and 5 mean BTYPE 10 without and with BFINAL (2 and 3
// above mean fixed). It closes no open block; both callers reach it only with prevHeader_ 0. Each
// 16, 17 or 18 is followed by its count.
void huffmanBitWriter::writeDynamicHeader(int litCount, int distCount, int clenCount, bool eof) {
  if (err_) return;
  writeBits(eof ? 5 : 4, 3);
  writeBits(uint64_t(litCount - 257), 5);
  writeBits(uint64_t(distCount - 1), 5);
  writeBits(uint64_t(clenCount - 4), 4);
  for (int i = 0; i < clenCount; i++) {
    writeBits(hcodeLen(codegenEncoding_.code(codegenOrder[i])), 3);
  }
  for (int i = 0; codegen_[i] != badCode; i++) {
    uint8_t s = codegen_[i];
    writeCode(codegenEncoding_.code(s));
    switch (s) {
      case 16:
        writeBits(codegen_[++i], 2);
        break;
      case 17:
        writeBits(codegen_[++i], 3);
        break;
      case 18:
        writeBits(codegen_[++i], 7);
        break;
    }
  }
}

// Run-length codes the literal/length and distance code lengths as one
// sequence, in place: the output never overtakes the input.
void huffmanBitWriter::generateCodegen(int litCount, int distCount, const huffmanEncoder& litEnc,
                                       const huffmanEncoder& distEnc) {
  // Example: lengths 8, 8, 8, 8, 8, 0, 0, 0 become 8, then 16 with count 1 (four more eights),
  // then 17 with count 0 (three zeros). A nonzero run repeats at most 6 per 16; zeros use 18 for
  // 11 to 138 and 17 for 3 to 10. The loop ends on the badCode after the last length.
  std::memset(codegenFreq_, 0, sizeof codegenFreq_);
  uint8_t* cg = codegen_;
  for (int i = 0; i < litCount; i++) cg[i] = hcodeLen(litEnc.code(i));
  for (int i = 0; i < distCount; i++) cg[litCount + i] = hcodeLen(distEnc.code(i));
  cg[litCount + distCount] = badCode;

  uint8_t size = cg[0];
  int count = 1;
  int out = 0;
  for (int in = 1; size != badCode; in++) {
    uint8_t next = cg[in];
    if (next == size) {
      count++;
      continue;
    }
    if (size != 0) {
      cg[out++] = size;
      codegenFreq_[size]++;
      count--;
      while (count >= 3) {
        int n = count < 6 ? count : 6;
        cg[out++] = 16;
        cg[out++] = uint8_t(n - 3);
        codegenFreq_[16]++;
        count -= n;
      }
    } else {
      while (count >= 11) {
        int n = count < 138 ? count : 138;
        cg[out++] = 18;
        cg[out++] = uint8_t(n - 11);
        codegenFreq_[18]++;
        count -= n;
      }
      if (count >= 3) {
        cg[out++] = 17;
        cg[out++] = uint8_t(count - 3);
        codegenFreq_[17]++;
        count = 0;
      }
    }
    for (; count > 0; count--) {
      cg[out++] = size;
      codegenFreq_[size]++;
    }
    size = next;
    count = 1;
  }
  cg[out] = badCode;
}

// For HCLEN, unused code-length symbols are dropped from the end of codegenOrder, keeping at least
// 4.
int huffmanBitWriter::codegens() const {
  int n = 19;
  while (n > 4 && codegenFreq_[codegenOrder[n - 1]] == 0) n--;
  return n;
}

// 3 type bits, 5 HLIT, 5 HDIST, 4 HCLEN, 3 bits per code-length length, the coded sequence and the
// extra bits of each repeat symbol.
std::pair<int, int> huffmanBitWriter::headerSize() const {
  int n = codegens();
  int size = 3 + 5 + 5 + 4 + 3 * n + codegenEncoding_.bitLength(codegenFreq_, 19) +
             int(codegenFreq_[16]) * 2 + int(codegenFreq_[17]) * 3 + int(codegenFreq_[18]) * 7;
  return {size, n};
}

std::pair<int, int> huffmanBitWriter::dynamicSize(const huffmanEncoder& litEnc,
                                                  const huffmanEncoder& distEnc, int extra) const {
  auto [header, n] = headerSize();
  int size =
      header + litEnc.bitLength(literalFreq_, 286) + distEnc.bitLength(offsetFreq_, 30) + extra;
  return {size, n};
}

int huffmanBitWriter::dynamicReuseSize(const huffmanEncoder& litEnc,
                                       const huffmanEncoder& distEnc) const {
  return litEnc.bitLength(literalFreq_, 286) + distEnc.bitLength(offsetFreq_, 30);
}

int huffmanBitWriter::fixedSize(int extra) const {
  return 3 + fixedLitEncoding().bitLength(literalFreq_, 286) +
         fixedOffEncoding().bitLength(offsetFreq_, 30) + extra;
}

int huffmanBitWriter::extraBitSize() const {
  int total = 0;
  for (int c = 0; c < 29; c++) total += int(literalFreq_[257 + c]) * lengthExtraBits[c];
  for (int d = 0; d < 30; d++) total += int(offsetFreq_[d]) * offsetExtraBits[d];
  return total;
}

void huffmanBitWriter::generate() {
  literalEncoding_->generate(literalFreq_, 286, 15);
  offsetEncoding_.generate(offsetFreq_, 30, 15);
}

// Bit state lives in locals for the loop; the spill and write-out match
// writeCode exactly.
void huffmanBitWriter::writeTokens(std::span<const token> tokens, const hcode* le,
                                   const hcode* oe) {
  // Bits 22 to 29 of a match token index lengthCodes, and bits 16 to 20 give the distance code. A
  // trailing 256 is written after the state is stored back. Each addition is at most 15 code bits
  // or 13 extra bits, and a spill follows each, so fewer than 64 bits are ever pending.
  if (err_ || tokens.empty()) return;
  bool eob = false;
  if (tokens.back() == 256) {
    tokens = tokens.first(tokens.size() - 1);
    eob = true;
  }
  uint64_t bits = bits_;
  uint8_t nbits = nbits_;
  uint8_t nbytes = nbytes_;
  auto spill = [&] {
    if (nbits >= 48) {
      store64(bytes_ + nbytes, bits);
      bits >>= 48;
      nbits -= 48;
      nbytes += 6;
      if (nbytes >= 246) {
        if (!err_) write({bytes_, nbytes});
        nbytes = 0;
      }
    }
  };
  auto put = [&](hcode c) {
    bits |= code64(c) << nbits;
    nbits += hcodeLen(c);
    spill();
  };
  for (token t : tokens) {
    if (t < 256) {
      put(le[t]);
      continue;
    }
    uint32_t x = (t >> 22) & 0xFF;
    uint32_t c = lengthCodes[x];
    put(le[257 + c]);
    if (c >= 8) {
      bits |= uint64_t(x - lengthBase[c]) << nbits;
      nbits += uint8_t(lengthExtraBits[c]);
      spill();
    }
    uint32_t d = (t >> 16) & 31;
    put(oe[d]);
    if (d >= 4) {
      bits |= uint64_t((t - offsetBase[d]) & 0xFFFF) << nbits;
      nbits += uint8_t(offsetExtraBits[d]);
      spill();
    }
  }
  bits_ = bits;
  nbits_ = nbits;
  nbytes_ = nbytes;
  if (eob) writeCode(le[256]);
}

// Every literal, length symbol and distance code the batch uses needs a code in the open tables; a
// zero hcode means none was assigned.
bool huffmanBitWriter::canReuse(const Tokens& t) const {
  const huffmanEncoder& oe = offsetEncoding_;
  for (int i = 0; i < 30; i++) {
    if (t.offHist[i] != 0 && oe.code(i) == 0) return false;
  }
  const huffmanEncoder& le = *literalEncoding_;
  for (int i = 0; i < 30; i++) {
    if (t.extraHist[i] != 0 && le.code(256 + i) == 0) return false;
  }
  for (int i = 0; i < 256; i++) {
    if (t.litHist[i] != 0 && le.code(i) == 0) return false;
  }
  return true;
}

// The counts run up to the highest used symbol: a highest literal/length symbol of 270 gives
// litCount 271. The histograms are copied even for an empty batch.
std::pair<int, int> huffmanBitWriter::indexTokens(const Tokens& t) {
  std::memcpy(literalFreq_, t.litHist, sizeof t.litHist);
  std::memcpy(literalFreq_ + 256, t.extraHist, sizeof t.extraHist);
  std::memcpy(offsetFreq_, t.offHist, sizeof t.offHist);
  if (t.n == 0) return {0, 0};
  int litCount = 0;
  for (int i = 288; i >= 0; i--) {
    if (literalFreq_[i] != 0) {
      litCount = i + 1;
      break;
    }
  }
  int distCount = 0;
  for (int i = 31; i >= 0; i--) {
    if (offsetFreq_[i] != 0) {
      distCount = i + 1;
      break;
    }
  }
  if (distCount == 0) {
    // A dynamic header must describe at least one distance code.
    offsetFreq_[0] = 1;
    distCount = 1;
  }
  return {litCount, distCount};
}

void huffmanBitWriter::writeStored(std::span<const uint8_t> input, bool eof) {
  writeStoredHeader(int(input.size()), eof);
  writeBytes(input);
}

// The token list ends in 256 either way: without sync it is added here, and with sync
// writeBlockDynamic has added it.
void huffmanBitWriter::writeFixed(Tokens* tokens, bool eof, bool sync) {
  writeFixedHeader(eof);
  if (!sync) tokens->AddEOB();  // a fixed block is always closed at once
  writeTokens(tokens->Slice(), fixedLitEncoding().codes(), fixedOffEncoding().codes());
}

// One token batch into the stream: reuse the open table, start a new dynamic
// block, or fall back to fixed (small batches) or stored, by estimated size.
// A new table is charged a penalty of 1/2^logNewTablePenalty of its estimate.
void huffmanBitWriter::writeBlockDynamic(Tokens* tokens, bool eof, std::span<const uint8_t> input,
                                         bool sync) {
  if (err_) return;
  // eof implies sync; without sync a dynamic block may stay open for the next batch.
  sync = sync || eof;
  if (sync) {
    tokens->AddEOB();
  } else {
    tokens->extraHist[0] = 1;  // counted once though written only at the block's end
  }
  // A block opened by writeBlockHuff was described with litOnlyOffEncoding rather than
  // offsetEncoding_, so it is closed before this batch; any open block is closed at eof.
  if (prevHeader_ > 0 && (wroteHuffman_ || eof)) {
    writeOwedEOB();
    wroteHuffman_ = false;
  }
  if (prevHeader_ > 0 && !canReuse(*tokens)) writeOwedEOB();

  auto [litCount, distCount] = indexTokens(*tokens);
  // Stored cost is the data plus 5 bytes for header, padding, LEN and NLEN, e.g. 100 bytes give
  // 840 bits. Each later use of storedBits is guarded by storable.
  int storedBits = int(input.size() + 5) * 8;
  bool storable = input.data() != nullptr && input.size() <= maxStoreBlockSize;
  if (!storable) storedBits = 0;
  int extra = 0;
  if (storable || prevHeader_ > 0) extra = extraBitSize();

  int size = 0;
  if (prevHeader_ > 0) {
    // Closing and reopening costs the open header again, the batch estimate, the end-of-block and
    // the penalty: with prevHeader_ 600, an estimate of 4000 and a 7-bit end code, that is 4607
    // plus 4607 shifted by logNewTablePenalty_.
    int newBits = prevHeader_ + tokens->EstimatedBits();
    newBits = newBits + hcodeLen(literalEncoding_->code(256)) + (newBits >> logNewTablePenalty_);
    int reuseBits = dynamicReuseSize(*literalEncoding_, offsetEncoding_) + extra;
    // Closing here sets prevHeader_ to 0, so a new header is built below unless fixed or stored
    // wins first.
    if (newBits < reuseBits) {
      writeOwedEOB();
      size = newBits;
    } else {
      size = reuseBits;
    }
    // Fixed must undercut size by more than fixedReuseMargin, and a stored block no larger than
    // size is preferred to it.
    if (int(tokens->n) < fixedTokenLimit && fixedSize(extra) + fixedReuseMargin < size) {
      if (storable && storedBits <= size) {
        writeStored(input, eof);
      } else {
        writeFixed(tokens, eof, sync);
      }
      return;
    }
    if (storable && storedBits <= size) {
      writeStored(input, eof);
      return;
    }
  }
  // Counting symbol 256 gives the end-of-block a code. Each test is <=, so ties go to fixed over
  // dynamic and to stored over both.
  if (prevHeader_ == 0) {
    literalFreq_[256] = 1;
    generate();
    generateCodegen(litCount, distCount, *literalEncoding_, offsetEncoding_);
    codegenEncoding_.generate(codegenFreq_, 19, 7);
    auto [dsize, clenCount] = dynamicSize(*literalEncoding_, offsetEncoding_, extra);
    size = dsize;
    if (int(tokens->n) < fixedTokenLimit) {
      int fixedBits = fixedSize(extra);
      if (fixedBits <= size) {
        if (storable && storedBits <= fixedBits) {
          writeStored(input, eof);
        } else {
          writeFixed(tokens, eof, sync);
        }
        return;
      }
    }
    if (storable && storedBits <= size) {
      writeStored(input, eof);
      return;
    }
    writeDynamicHeader(litCount, distCount, clenCount, eof);
    // Without sync the block stays open with its header size recorded; with sync the final 256
    // closes it.
    if (!sync) prevHeader_ = headerSize().first;
    wroteHuffman_ = false;
  }
  if (sync) prevHeader_ = 0;
  writeTokens(tokens->Slice(), literalEncoding_->codes(), offsetEncoding_.codes());
}

// Raw bytes as a literal-only block (continuing an open literal table when
// that is cheaper) or stored when nothing would be gained.
void huffmanBitWriter::writeBlockHuff(bool eof, std::span<const uint8_t> input, bool sync) {
  if (err_) return;
  std::memset(literalFreq_, 0, sizeof literalFreq_);
  histogram(input, literalFreq_);
  int storedBits = int(input.size() + 5) * 8;
  bool storable = input.data() != nullptr && input.size() <= maxStoreBlockSize;
  if (!storable) storedBits = 0;

  // avg is n / 256 and acc the sum of squared deviations from it, cut off at 2n: 2048 bytes
  // holding every value 8 times give acc 0 and are stored.
  if (storable && input.size() > quickTestMin) {
    // Nearly uniform byte counts mean nothing to gain: store without
    // building a table.
    double n = double(input.size());
    double avg = n * 0.00390625;
    double limit = double(2 * input.size());
    double acc = 0;
    for (int i = 0; i < 256; i++) {
      double diff = double(literalFreq_[i]) - avg;
      acc += diff * diff;
      if (acc >= limit) break;
    }
    if (acc < limit) {
      writeStored(input, eof);
      return;
    }
  }

  literalFreq_[256] = 1;
  // An estimate of INT_MAX skips the additions, so a storable input is then stored. Otherwise a
  // new header costs prevHeader_ bits when a block is open and literalOnlyHeader when none is,
  // plus the penalty.
  tmpLitEncoding_->generate(literalFreq_, 257, 15);
  int estimate = tmpLitEncoding_->canEncodeLen(literalFreq_, 257);
  if (estimate < INT_MAX) {
    estimate += prevHeader_;
    if (prevHeader_ == 0) estimate += literalOnlyHeader;
    estimate += estimate >> logNewTablePenalty_;
  }
  if (storable && storedBits <= estimate) {
    writeStored(input, eof);
    return;
  }
  if (prevHeader_ > 0) {
    // Reuse costs only the open table's codes for the bytes; if the new table is cheaper, the open
    // block is closed here.
    int reuseBits = literalEncoding_->canEncodeLen(literalFreq_, 256);
    if (estimate < reuseBits) writeOwedEOB();
  }
  if (prevHeader_ == 0) {
    // The new table becomes the open one, with 257 literal/length codes and one distance code;
    // wroteHuffman_ makes writeBlockDynamic close this block before its next batch.
    std::swap(literalEncoding_, tmpLitEncoding_);
    generateCodegen(257, 1, *literalEncoding_, litOnlyOffEncoding());
    codegenEncoding_.generate(codegenFreq_, 19, 7);
    writeDynamicHeader(257, 1, codegens(), eof);
    wroteHuffman_ = true;
    prevHeader_ = headerSize().first;
  }

  const hcode* le = literalEncoding_->codes();
  uint64_t bits = bits_;
  uint8_t nbits = nbits_;
  uint8_t nbytes = nbytes_;
  for (uint8_t b : input) {
    hcode c = le[b];
    bits |= code64(c) << nbits;
    nbits += hcodeLen(c);
    if (nbits >= 48) {
      store64(bytes_ + nbytes, bits);
      bits >>= 48;
      nbits -= 48;
      nbytes += 6;
      if (nbytes >= 246) {
        if (!err_) write({bytes_, nbytes});
        nbytes = 0;
      }
    }
  }
  bits_ = bits;
  nbits_ = nbits;
  nbytes_ = nbytes;
  // eof or sync ends the block with its end-of-block code.
  if (eof || sync) {
    writeCode(le[256]);
    prevHeader_ = 0;
    wroteHuffman_ = false;
  }
}

}  // namespace flate
