// Whole-stream tests of the Writer: known output bytes, the compress
// workload's reference streams, zlib round trips, split and reset invariance.
#include "flate/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "flate/compressor.h"
#include "testdata.h"

namespace flate {
struct WriterTestAccess {
  static fastEnc* finder(Writer& w) { return w.impl_->fast.get(); }
};
}  // namespace flate

namespace {

using flatetest::Compress;
using flatetest::FromHex;
using flatetest::Inflate;
using flatetest::ToHex;

std::vector<uint8_t> repeat(const std::vector<uint8_t>& unit, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; i++) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

std::vector<uint8_t> hello138() {
  std::vector<uint8_t> part = repeat(FromHex("68 65 6C 6C 6F 2C 20"), 9);
  auto bang = FromHex("68 65 6C 6C 6F 21");
  part.insert(part.end(), bang.begin(), bang.end());
  return repeat(part, 2);
}

struct Golden {
  const char* name;
  std::vector<uint8_t> input;
  std::string level1;
  std::string level6;
};

TEST(WriterTest, ReferenceOutputs) {
  auto abc = repeat(FromHex("61 62 63"), 10);
  std::string stored30 = "00 1E 00 E1 FF " + ToHex(abc) + " 03 00";
  std::string z127 =
      "04 C0 81 00 00 00 00 00 90 6F F5 " + ToHex(std::vector<uint8_t>(16, 0)) + " 0E 00";
  std::vector<Golden> cases = {
      {"empty", {}, "03 00", "03 00"},
      {"one byte", {0x61}, "00 01 00 FE FF 61 03 00", "00 01 00 FE FF 61 03 00"},
      {"30 bytes", abc, stored30, stored30},
      {"1000 x 61", std::vector<uint8_t>(1000, 0x61), "4A 4C 1C 85 A3 70 14 0E 77 08 18 00",
       "4A 1C 05 A3 60 14 0C 7B 00 18 00"},
      {"127 x 7A", std::vector<uint8_t>(127, 0x7A), z127, z127},
      {"hello 138", hello138(), "CA 48 CD C9 C9 D7 51 A0 88 52 A4 8A 21 80 01 00",
       "CA 48 CD C9 C9 D7 51 A0 88 52 C4 2D 45 3C A5 08 18 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Compress(c.input, 1)), ToHex(FromHex(c.level1)));
    EXPECT_EQ(ToHex(Compress(c.input, 6)), ToHex(FromHex(c.level6)));
    EXPECT_EQ(ToHex(Compress(c.input, -1)), ToHex(FromHex(c.level6)));
  }
}

// The compress workload's chunk values for parameters 0 and 1: length and
// CRC-32 of the level-6 stream of the generated text.
TEST(WriterTest, CompressWorkloadStreams) {
  struct {
    uint64_t p;
    size_t len;
    uint32_t crc;
  } cases[] = {{0, 110935, 0x3554B4CC}, {1, 110727, 0x7C9ED342}};
  for (const auto& c : cases) {
    auto text = flatetest::GenText(c.p);
    ASSERT_EQ(text.size(), 262144u);
    auto z = Compress(text, 6);
    EXPECT_EQ(z.size(), c.len) << "p=" << c.p;
    EXPECT_EQ(flatetest::Crc32(z), c.crc) << "p=" << c.p;
    EXPECT_EQ(Inflate(z), text);
  }
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Text of any length: the generated text repeated.
std::vector<uint8_t> text(size_t n, uint64_t p = 0) {
  auto t = flatetest::GenText(p);
  std::vector<uint8_t> out;
  while (out.size() < n)
    out.insert(out.end(), t.begin(), t.begin() + std::min(t.size(), n - out.size()));
  return out;
}

// Inputs that reach every block type: incompressible, text, runs, one value
// repeated, and mixtures where batches change character.
std::vector<std::pair<std::string, std::vector<uint8_t>>> corpus() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> c;
  for (size_t n : {0,    1,    12,    13,    14,    32,    33,    100,   127,   128,    129,
                   1000, 1025, 32767, 32768, 32769, 65534, 65535, 65536, 65537, 131070, 131071}) {
    c.push_back({"random " + std::to_string(n), randomBytes(n, uint32_t(n))});
    c.push_back({"text " + std::to_string(n), text(n, n)});
  }
  for (size_t n : {100, 65535, 65536, 200000})
    c.push_back({"zeros " + std::to_string(n), std::vector<uint8_t>(n, 0)});
  std::vector<uint8_t> runs;
  std::mt19937 rng(3);
  while (runs.size() < 300000) runs.insert(runs.end(), 1 + rng() % 3000, uint8_t(rng() % 4));
  c.push_back({"runs", runs});
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 12; i++) {
    auto part = i % 3 == 0   ? randomBytes(40000 + i, i)
                : i % 3 == 1 ? text(50000 + i * 7, i)
                             : std::vector<uint8_t>(30000, uint8_t(i));
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  c.push_back({"mixed", mixed});
  // Few distinct bytes with small distances, then a new alphabet: open
  // tables that can and cannot be reused.
  std::vector<uint8_t> shift;
  for (int i = 0; i < 400000; i++)
    shift.push_back(uint8_t((i / 70000) * 16 + (rng() % 5) * (i % 3)));
  c.push_back({"alphabet shift", shift});
  c.push_back({"text 1MiB", text(1 << 20, 5)});
  return c;
}

TEST(WriterTest, RoundTripThroughZlib) {
  for (const auto& [name, in] : corpus()) {
    for (int level : {1, 6}) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      auto z = Compress(in, level);
      ASSERT_EQ(Inflate(z), in);
      // At most the stored size plus small overhead.
      EXPECT_LE(z.size(), in.size() + 5 * (in.size() / 65535 + 1) + 8);
    }
  }
}

// Output depends only on the bytes, not on how Write calls cut them; a reset
// writer behaves as a new one whatever it did before.
TEST(WriterTest, SplitAndResetInvariance) {
  std::mt19937 rng(11);
  for (int level : {1, 6}) {
    std::vector<uint8_t> out;
    flate::VectorSink sink(&out);
    auto w = flate::NewWriter(&sink, level);
    ASSERT_TRUE(w.ok());
    flate::Writer& wr = **w;
    for (const auto& [name, in] : corpus()) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      if (in.size() > 300000) continue;
      auto want = Compress(in, level);
      for (int mode = 0; mode < 3; mode++) {
        out.clear();
        wr.Reset(&sink);
        size_t pos = 0;
        while (pos < in.size()) {
          size_t n = mode == 0 ? 1 + rng() % 7 : mode == 1 ? 1 + rng() % 70001 : 65535;
          if (mode == 0 && in.size() > 5000) n = 1 + rng() % 4999;
          n = std::min(n, in.size() - pos);
          auto r = wr.Write({in.data() + pos, n});
          ASSERT_TRUE(r.ok());
          ASSERT_EQ(*r, n);
          pos += n;
        }
        ASSERT_TRUE(wr.Close().ok());
        ASSERT_EQ(out, want) << "mode " << mode;
      }
      // Abandon a stream half way, then reset.
      out.clear();
      wr.Reset(&sink);
      ASSERT_TRUE(wr.Write(text(100000, 9)).ok());
      out.clear();
      wr.Reset(&sink);
      ASSERT_TRUE(wr.Write(in).ok());
      ASSERT_TRUE(wr.Close().ok());
      ASSERT_EQ(out, want);
    }
  }
}

// The position base is rebased before it could overflow; with it set close
// to the threshold, a long stream crosses the rebase and must come out as
// without it. A reset at the threshold clears the tables instead.
TEST(WriterTest, PositionBaseRebase) {
  auto in = text(1 << 20, 2);
  auto more = text(300000, 3);
  for (int level : {1, 6}) {
    SCOPED_TRACE(level);
    auto want = Compress(in, level);
    auto wantMore = Compress(more, level);
    for (int32_t below : {1, 100000, 294907, 400000}) {
      std::vector<uint8_t> out;
      flate::VectorSink sink(&out);
      auto w = flate::NewWriter(&sink, level);
      ASSERT_TRUE(w.ok());
      auto* f = flate::WriterTestAccess::finder(**w);
      f->setCur(flate::fastGen::bufferReset - below);
      bool rebased = false;
      for (size_t pos = 0; pos < in.size(); pos += 65535) {
        ASSERT_TRUE((*w)->Write({in.data() + pos, std::min<size_t>(65535, in.size() - pos)}).ok());
        if (f->cur() < flate::fastGen::bufferReset - below) rebased = true;
      }
      ASSERT_TRUE((*w)->Close().ok());
      EXPECT_TRUE(rebased) << below;
      EXPECT_EQ(out, want) << below;

      // Reset with the base at or past the threshold.
      f->setCur(flate::fastGen::bufferReset + 5);
      out.clear();
      (*w)->Reset(&sink);
      EXPECT_EQ(f->cur(), 32768);
      ASSERT_TRUE((*w)->Write(more).ok());
      ASSERT_TRUE((*w)->Close().ok());
      EXPECT_EQ(out, wantMore);
    }
  }
}

TEST(WriterTest, Levels) {
  std::vector<uint8_t> out;
  flate::VectorSink sink(&out);
  for (int level : {10, -3, 100}) {
    auto w = flate::NewWriter(&sink, level);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "flate: invalid compression level " + std::to_string(level) +
                                       ": want value in range [-2, 9]");
  }
  for (int level : {0, -2, 2, 3, 4, 5, 7, 8, 9}) {
    auto w = flate::NewWriter(&sink, level);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().message().find("level " + std::to_string(level) + " "), std::string::npos)
        << w.error().message();
  }
  for (int level : {-1, 1, 6}) EXPECT_TRUE(flate::NewWriter(&sink, level).ok());
}

TEST(WriterTest, ClosedWriter) {
  std::vector<uint8_t> out;
  flate::VectorSink sink(&out);
  auto w = flate::NewWriter(&sink, 6);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(flatetest::ToHex(out), "03 00");
  std::vector<uint8_t> b = {1, 2, 3};
  auto r = (*w)->Write(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "flate: closed writer");
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_EQ(out.size(), 2u);
  out.clear();
  (*w)->Reset(&sink);
  ASSERT_TRUE((*w)->Write(b).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(flatetest::ToHex(out), "00 03 00 FC FF 01 02 03 03 00");
}

struct FailingSink : flate::Sink {
  int calls = 0;
  base::Result<void> Write(std::span<const uint8_t>) override {
    calls++;
    return base::Error("disk full");
  }
};

TEST(WriterTest, SinkErrorIsSticky) {
  for (int level : {1, 6}) {
    FailingSink sink;
    auto w = flate::NewWriter(&sink, level);
    ASSERT_TRUE(w.ok());
    auto in = text(200000);
    auto r = (*w)->Write(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "disk full");
    int calls = sink.calls;
    EXPECT_EQ(calls, 1);
    auto c = (*w)->Close();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "disk full");
    EXPECT_EQ(sink.calls, calls);
    // Reset recovers.
    std::vector<uint8_t> out;
    flate::VectorSink good(&out);
    (*w)->Reset(&good);
    ASSERT_TRUE((*w)->Write(in).ok());
    ASSERT_TRUE((*w)->Close().ok());
    EXPECT_EQ(out, Compress(in, level));
  }
}

// Shapes of the stream the frame promises: tiny tails stored, a text of
// 100 bytes stored, a 65536-byte input ending in a 1-byte stored block.
TEST(WriterTest, BatchShapes) {
  for (int level : {1, 6}) {
    auto t100 = text(100);
    auto z = Compress(t100, level);
    EXPECT_EQ(flatetest::ToHex({z.begin(), z.begin() + 5}), "00 64 00 9B FF");
    auto in = text(65536);
    z = Compress(in, level);
    std::vector<uint8_t> tail = {0x01, 0x00, 0xFE, 0xFF, in.back(), 0x03, 0x00};
    ASSERT_GT(z.size(), tail.size());
    EXPECT_EQ(flatetest::ToHex({z.end() - 7, z.end()}), flatetest::ToHex(tail));
  }
}

TEST(WriterTest, MatchFinderFirstBatch) {
  // 1000 x 'a': level 1 emits 2 literals then distance 2; level 6 one literal
  // then distance 1. Both decode, and the streams differ accordingly.
  std::vector<uint8_t> a(1000, 'a');
  auto t = std::make_unique<flate::Tokens>();
  flate::fastEncL1 l1;
  l1.encode(t.get(), a);
  ASSERT_EQ(t->n, 6u);
  EXPECT_EQ(t->tokens[0], 'a');
  EXPECT_EQ(t->tokens[1], 'a');
  int lens1[] = {258, 258, 258, 224};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(int((t->tokens[2 + i] >> 22) & 255) + 3, lens1[i]);
    EXPECT_EQ(t->tokens[2 + i] & 0xFFFF, 1u);
  }
  t->Reset();
  flate::fastEncL6 l6;
  l6.encode(t.get(), a);
  ASSERT_EQ(t->n, 5u);
  EXPECT_EQ(t->tokens[0], 'a');
  int lens6[] = {258, 258, 258, 225};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(int((t->tokens[1 + i] >> 22) & 255) + 3, lens6[i]);
    EXPECT_EQ(t->tokens[1 + i] & 0xFFFF, 0u);
  }
  // No repeated 4-byte sequence: no tokens, the frame stores the batch.
  t->Reset();
  std::vector<uint8_t> distinct;
  for (int i = 0; i < 200; i++) distinct.push_back(uint8_t(i));
  flate::fastEncL1 l1b;
  l1b.encode(t.get(), distinct);
  EXPECT_EQ(t->n, 0u);
  flate::fastEncL6 l6b;
  l6b.encode(t.get(), distinct);
  EXPECT_EQ(t->n, 0u);
}

TEST(WriterTest, LiteralOnlyAndStoredChoices) {
  // Nearly uniform bytes above 1024 are stored by the quick test.
  struct Capture : flate::Sink {
    std::vector<uint8_t> b;
    base::Result<void> Write(std::span<const uint8_t> p) override {
      b.insert(b.end(), p.begin(), p.end());
      return {};
    }
  } sink;
  auto w = std::make_unique<flate::huffmanBitWriter>(&sink);
  w->setLogNewTablePenalty(7);
  std::vector<uint8_t> cyc(4096);
  for (size_t i = 0; i < cyc.size(); i++) cyc[i] = uint8_t(i);
  w->writeBlockHuff(false, cyc, true);
  w->flush();
  ASSERT_EQ(sink.b.size(), 5 + cyc.size());
  EXPECT_EQ(flatetest::ToHex({sink.b.begin(), sink.b.begin() + 5}), "00 00 10 FF EF");

  // Skewed bytes: a literal-only block, left open without sync, continued
  // by the next similar batch without a new header.
  sink.b.clear();
  w->reset(&sink);
  std::vector<uint8_t> skew(3000);
  std::mt19937 rng(5);
  for (auto& b : skew) b = uint8_t('a' + (rng() % 64 == 0 ? rng() % 26 : rng() % 3));
  w->writeBlockHuff(false, skew, false);
  EXPECT_GT(w->prevHeader(), 0);
  int header = w->prevHeader();
  w->writeBlockHuff(false, skew, false);
  EXPECT_EQ(w->prevHeader(), header);
  w->writeStoredHeader(0, true);
  w->flush();
  std::vector<uint8_t> want = skew;
  want.insert(want.end(), skew.begin(), skew.end());
  EXPECT_EQ(Inflate(sink.b), want);
}

// A dynamic block stays open across batches while its table can code them
// about as well as a new one; a batch with a byte the table lacks closes it
// first; eof closes it too. Literal batches with a dyadic distribution make
// the open table about as good as a fresh one (only the rarest symbol pays
// for sharing its code space with the end-of-block code).
TEST(WriterTest, DynamicBlockContinuation) {
  struct Capture : flate::Sink {
    std::vector<uint8_t> b;
    base::Result<void> Write(std::span<const uint8_t> p) override {
      b.insert(b.end(), p.begin(), p.end());
      return {};
    }
  } sink;
  auto w = std::make_unique<flate::huffmanBitWriter>(&sink);
  w->setLogNewTablePenalty(7);
  auto t = std::make_unique<flate::Tokens>();
  std::vector<uint8_t> want;
  auto batch = [&](const std::vector<uint8_t>& b, bool eof) {
    for (uint8_t v : b) t->AddLiteral(v);
    w->writeBlockDynamic(t.get(), eof, b, false);
    t->Reset();
    want.insert(want.end(), b.begin(), b.end());
  };
  std::vector<uint8_t> dyadic;
  int counts[] = {8000, 4000, 2000, 1000, 500, 250, 125, 124};
  for (int k = 0; k < 8; k++) dyadic.insert(dyadic.end(), counts[k], uint8_t('a' + k));
  std::mt19937 rng(1);
  std::shuffle(dyadic.begin(), dyadic.end(), rng);
  batch(dyadic, false);
  int header = w->prevHeader();
  EXPECT_GT(header, 0);
  // Header (its 3 block bits included), symbols, end-of-block code.
  int symbolBits = 0;
  for (uint8_t v : dyadic) symbolBits += flate::hcodeLen(w->literalEncoding().code(v));
  const int eobBits = flate::hcodeLen(w->literalEncoding().code(256));
  w->flush();
  EXPECT_EQ(int(sink.b.size()), (header + symbolBits + eobBits + 7) / 8);

  sink.b.clear();
  w->reset(&sink);
  want.clear();
  batch(dyadic, false);
  batch(dyadic, false);
  EXPECT_EQ(w->prevHeader(), header);  // continued
  // One header for both: the second batch adds only its symbols.
  w->flush();
  EXPECT_EQ(int(sink.b.size()), (header + 2 * symbolBits + eobBits + 7) / 8);
  w->reset(&sink);
  sink.b.clear();
  want.clear();
  std::vector<uint8_t> withZ = dyadic;
  withZ[100] = 'Z';
  batch(withZ, false);
  EXPECT_GT(w->prevHeader(), 0);
  batch(dyadic, true);
  EXPECT_EQ(w->prevHeader(), 0);
  w->flush();
  EXPECT_EQ(Inflate(sink.b), want);
}

}  // namespace
