// Huffman code construction, code-length run-length coding and the bit
// writer, each checked alone; hand-built blocks are decoded by zlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>

#include "flate/huffman_bit_writer.h"
#include "flate/huffman_code.h"
#include "testdata.h"

namespace {

using flate::huffmanBitWriter;
using flate::huffmanEncoder;

std::vector<int> lengths(const huffmanEncoder& e, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; i++) out.push_back(flate::hcodeLen(e.code(i)));
  return out;
}

// Code of symbol i as a string of bits, most significant first.
std::string codeString(const huffmanEncoder& e, int i) {
  int len = flate::hcodeLen(e.code(i));
  if (len == 0) return "none";
  uint16_t c = flate::reverseBits(uint16_t(flate::code64(e.code(i))), uint8_t(len));
  std::string s;
  for (int b = len - 1; b >= 0; b--) s.push_back((c >> b) & 1 ? '1' : '0');
  return s;
}

std::unique_ptr<huffmanEncoder> build(const std::vector<uint16_t>& freq, int maxBits,
                                      int size = 286) {
  auto e = std::make_unique<huffmanEncoder>(size);
  e->generate(freq.data(), int(freq.size()), maxBits);
  return e;
}

double kraft(const std::vector<int>& lens) {
  double k = 0;
  for (int l : lens) {
    if (l) k += 1.0 / double(1 << l);
  }
  return k;
}

TEST(HuffmanTest, SmallTables) {
  // All zero: no codes.
  auto e = build(std::vector<uint16_t>(30, 0), 15, 30);
  EXPECT_EQ(lengths(*e, 30), std::vector<int>(30, 0));
  // One symbol: 1-bit code 0. Two: 0 and 1 by symbol order, whatever the counts.
  e = build({0, 0, 7}, 15, 30);
  EXPECT_EQ(codeString(*e, 2), "0");
  e = build({0, 900, 0, 3}, 15, 30);
  EXPECT_EQ(codeString(*e, 1), "0");
  EXPECT_EQ(codeString(*e, 3), "1");
  // Equal counts: the higher symbol ranks as more frequent.
  e = build({0, 0, 0, 0, 0, 1, 1, 1}, 15, 30);
  EXPECT_EQ(lengths(*e, 8), (std::vector<int>{0, 0, 0, 0, 0, 2, 2, 1}));
  e = build({10, 1, 1, 5, 0, 20}, 15, 30);
  std::vector<std::string> want = {"10", "1110", "1111", "110", "none", "0"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(codeString(*e, i), want[i]) << i;
}

TEST(HuffmanTest, LengthLimits) {
  std::vector<uint16_t> fib = {1, 1};
  while (fib.size() < 20) fib.push_back(uint16_t(fib[fib.size() - 1] + fib[fib.size() - 2]));
  ASSERT_EQ(fib.back(), 6765);
  auto e = build(fib, 15);
  EXPECT_EQ(lengths(*e, 20), (std::vector<int>{15, 15, 15, 15, 14, 14, 13, 13, 12, 12,
                                               10, 9,  8,  7,  6,  5,  4,  3,  2,  1}));
  EXPECT_EQ(kraft(lengths(*e, 20)), 1.0);

  std::vector<uint16_t> fib19(fib.begin(), fib.begin() + 19);
  e = build(fib19, 7, 19);
  std::vector<int> want(12, 7);
  for (int l : {5, 4, 4, 3, 3, 2, 2}) want.push_back(l);
  EXPECT_EQ(lengths(*e, 19), want);
  EXPECT_EQ(kraft(lengths(*e, 19)), 1.0);

  // 286 equal counts: lengths 8 and 9, canonical in symbol order.
  e = build(std::vector<uint16_t>(286, 3), 15);
  auto l = lengths(*e, 286);
  for (int x : l) EXPECT_TRUE(x == 8 || x == 9);
  EXPECT_EQ(kraft(l), 1.0);
  for (int i = 1; i < 286; i++) {
    if (l[i] == l[i - 1]) {
      EXPECT_LT(codeString(*e, i - 1), codeString(*e, i));
    }
  }
}

// Without a binding limit the code is optimal: its cost equals that of an
// unlimited Huffman code; with a limit the lengths still fill the code space.
TEST(HuffmanTest, RandomTablesAreOptimalAndComplete) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    // maxBits 7 is used only for the 19 code-length symbols.
    int maxBits = round % 3 == 0 ? 7 : 15;
    int n = maxBits == 7 ? 3 + int(rng() % 17) : 3 + int(rng() % 284);
    std::vector<uint16_t> freq(n);
    for (auto& f : freq) f = rng() % 4 == 0 ? 0 : uint16_t(1 + rng() % (round % 2 ? 60000 : 50));
    auto e = build(freq, maxBits, std::max(n, 30) > 30 ? 286 : 30);
    auto l = lengths(*e, n);
    int used = 0;
    uint64_t optimal = 0;
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (int i = 0; i < n; i++) {
      if (freq[i] == 0) {
        EXPECT_EQ(l[i], 0);
        continue;
      }
      used++;
      EXPECT_GE(l[i], 1);
      EXPECT_LE(l[i], maxBits);
      q.push(freq[i]);
    }
    if (used < 2) continue;
    EXPECT_EQ(kraft(l), 1.0) << "round " << round;
    while (q.size() > 1) {
      uint64_t a = q.top();
      q.pop();
      uint64_t b = q.top();
      q.pop();
      optimal += a + b;
      q.push(a + b);
    }
    int cost = e->bitLength(freq.data(), n);
    EXPECT_GE(uint64_t(cost), optimal);
    if (maxBits == 15 && round % 2 == 0) {
      EXPECT_EQ(uint64_t(cost), optimal) << "round " << round;
    }
  }
}

TEST(HuffmanTest, FixedAndCostFunctions) {
  const auto& lit = flate::fixedLitEncoding();
  EXPECT_EQ(codeString(lit, 0), "00110000");
  EXPECT_EQ(codeString(lit, 144), "110010000");
  EXPECT_EQ(codeString(lit, 256), "0000000");
  EXPECT_EQ(codeString(lit, 285), "11000101");
  EXPECT_EQ(codeString(flate::fixedOffEncoding(), 29), "11101");
  const auto& lo = flate::litOnlyOffEncoding();
  EXPECT_EQ(codeString(lo, 0), "0");
  for (int i = 1; i < 30; i++) EXPECT_EQ(lo.code(i), 0u);

  std::vector<uint16_t> zero(30, 0);
  EXPECT_EQ(lo.bitLength(zero.data(), 30), 0);
  std::vector<uint16_t> f(30, 0);
  f[0] = 5;
  EXPECT_EQ(lo.canEncodeLen(f.data(), 30), 5);
  f[3] = 1;
  EXPECT_EQ(lo.canEncodeLen(f.data(), 30), 2147483647);
}

// A sink that records every write and can fail from the n-th call on.
struct RecordingSink : flate::Sink {
  std::vector<uint8_t> bytes;
  int calls = 0;
  int failFrom = -1;
  base::Result<void> Write(std::span<const uint8_t> p) override {
    calls++;
    if (failFrom >= 0 && calls >= failFrom) return base::Error("disk full");
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {};
  }
};

std::vector<uint8_t> codegenBytes(const huffmanBitWriter& w) {
  std::vector<uint8_t> out;
  for (int i = 0; w.codegen()[i] != 255; i++) out.push_back(w.codegen()[i]);
  return out;
}

TEST(HuffmanTest, CodeLengthRunLengthCoding) {
  RecordingSink sink;
  auto w = std::make_unique<huffmanBitWriter>(&sink);
  std::vector<uint16_t> one(30, 0);
  one[0] = 1;
  auto dist = build(one, 15, 30);  // one distance code of length 1

  // Two used symbols get 1-bit codes; the zeros between them form the runs.
  auto run = [&](int zeros) {
    std::vector<uint16_t> freq(zeros + 2, 0);
    freq.front() = freq.back() = 1;
    auto lit = build(freq, 15);
    w->generateCodegen(zeros + 2, 1, *lit, *dist);
    return codegenBytes(*w);
  };
  EXPECT_EQ(run(140), (std::vector<uint8_t>{1, 18, 127, 0, 0, 1, 1}));
  EXPECT_EQ(run(13), (std::vector<uint8_t>{1, 18, 2, 1, 1}));
  EXPECT_EQ(run(10), (std::vector<uint8_t>{1, 17, 7, 1, 1}));
  EXPECT_EQ(run(2), (std::vector<uint8_t>{1, 0, 0, 1, 1}));
  EXPECT_EQ(w->codegenFreq()[18], 0);
  EXPECT_EQ(w->codegenFreq()[0], 2);
  EXPECT_EQ(w->codegenFreq()[1], 3);

  // Seven equal lengths: once, then a repeat of 6 (16, 3).
  auto lit = build(std::vector<uint16_t>(8, 1), 15);  // eight 3-bit codes
  w->generateCodegen(7, 1, *lit, *dist);
  EXPECT_EQ(codegenBytes(*w), (std::vector<uint8_t>{3, 16, 3, 1}));
  // Only 16 and 3 and 1 occur: codegens keeps at least 4 entries of the
  // transmission order (16, 17, 18, 0, ...).
  EXPECT_EQ(w->codegens(), 18);  // order position 17 is symbol 1
  w->generateCodegen(2, 1, *build({0, 0}, 15), *dist);
  EXPECT_EQ(codegenBytes(*w), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(w->codegens(), 18);
}

TEST(HuffmanTest, CodegensDropsTrailingUnusedDownToFour) {
  RecordingSink sink;
  auto w = std::make_unique<huffmanBitWriter>(&sink);
  std::vector<uint16_t> one(30, 0);
  one[0] = 1;
  auto dist = build(one, 15, 30);
  // 286 zeros: 138 + 138 + 10, then the single distance length 1 goes
  // explicitly; only 18, 17 and 1 occur.
  auto lit = build(std::vector<uint16_t>(286, 0), 15);
  w->generateCodegen(286, 1, *lit, *dist);
  EXPECT_EQ(codegenBytes(*w), (std::vector<uint8_t>{18, 127, 18, 127, 17, 7, 1}));
  EXPECT_EQ(w->codegens(), 18);
  w->generateCodegen(286, 0, *lit, *dist);
  EXPECT_EQ(codegenBytes(*w), (std::vector<uint8_t>{18, 127, 18, 127, 17, 7}));
  EXPECT_EQ(w->codegens(), 4);
}

// Blocks written by hand through the writer's primitives, decoded by zlib.
TEST(HuffmanTest, StoredHeaderAndLongCodes) {
  RecordingSink sink;
  auto w = std::make_unique<huffmanBitWriter>(&sink);
  // Pending bits are padded to a byte before LEN/NLEN.
  w->writeFixedHeader(false);
  w->writeCode(flate::fixedLitEncoding().code('a'));
  w->writeCode(flate::fixedLitEncoding().code(256));
  w->writeStoredHeader(5, false);
  std::vector<uint8_t> five = {'h', 'e', 'l', 'l', 'o'};
  w->writeBytes(five);
  size_t at = sink.bytes.size() - 5 - 4;
  EXPECT_EQ(flatetest::ToHex({sink.bytes.begin() + at, sink.bytes.begin() + at + 4}),
            "05 00 FA FF");

  // A fixed block: 32768 bytes of history are given by stored blocks, then
  // matches of length 258 (code 285), 257 (284 + 30) and distance 32768
  // (code 29 + 8191).
  std::vector<uint8_t> hist(32768);
  for (size_t i = 0; i < hist.size(); i++) hist[i] = uint8_t(i * 7 + (i >> 9));
  w->writeStoredHeader(int(hist.size()) - 3, false);
  w->writeBytes({hist.data(), hist.size() - 3});
  w->writeStoredHeader(3, false);
  w->writeBytes({hist.data() + hist.size() - 3, 3});
  auto t = std::make_unique<flate::Tokens>();
  t->AddMatchLong(258, 32767);
  t->AddMatch(257 - 3, 32767);
  t->AddEOB();
  w->writeFixedHeader(true);
  w->writeTokens(t->Slice(), flate::fixedLitEncoding().codes(), flate::fixedOffEncoding().codes());
  w->flush();
  ASSERT_FALSE(w->err());

  std::vector<uint8_t> want = {'a', 'h', 'e', 'l', 'l', 'o'};
  want.insert(want.end(), hist.begin(), hist.end());
  for (int i = 0; i < 258 + 257; i++) want.push_back(want[want.size() - 32768]);
  EXPECT_EQ(flatetest::Inflate(sink.bytes), want);
}

TEST(HuffmanTest, SinkErrorStopsOutput) {
  RecordingSink sink;
  sink.failFrom = 1;
  auto w = std::make_unique<huffmanBitWriter>(&sink);
  w->writeStoredHeader(3, false);
  std::vector<uint8_t> abc = {1, 2, 3};
  w->writeBytes(abc);
  ASSERT_TRUE(w->err());
  EXPECT_EQ(w->err()->message(), "disk full");
  int calls = sink.calls;
  for (int i = 0; i < 2000; i++) w->writeBits(0x5555, 16);
  w->writeStoredHeader(0, true);
  w->flush();
  EXPECT_EQ(sink.calls, calls);
}

TEST(HuffmanTest, WriteBytesRequiresAlignment) {
  RecordingSink sink;
  auto w = std::make_unique<huffmanBitWriter>(&sink);
  w->writeBits(1, 3);
  std::vector<uint8_t> abc = {1, 2, 3};
  w->writeBytes(abc);
  ASSERT_TRUE(w->err());
  EXPECT_EQ(w->err()->message(), "flate: internal error: writeBytes with unfinished bits");
}

}  // namespace
