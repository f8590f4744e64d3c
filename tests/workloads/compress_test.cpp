// compress/v1: the generated text, the value's layout and its known answers,
// with zlib decoding every stream the worker produces.
#include "workloads/compress.h"

#include <gtest/gtest.h>

#include <string>

#include "bench/chain.h"
#include "inflate.h"

namespace {

using workloads::compressWorker;
using workloads::CompressWorkload;
using workloads::genText;

// The text for p written out plainly, one string append at a time.
std::string referenceText(uint64_t p) {
  const auto& words = bench::wordList();
  std::string s;
  uint64_t state = p;
  while (s.size() < 262144) {
    uint64_t z = bench::splitmix64(state);
    for (int k = 0; k < 4; k++) {
      uint64_t v = (z >> (16 * k)) & 0xFFFF;
      s += words[((v >> 8) * (v & 0xFF)) >> 4];
      if (v % 17 == 0) {
        s += ". ";
      } else if (v % 11 == 0) {
        s += ", ";
      } else if (v % 97 == 0) {
        s += "\n";
      } else {
        s += " ";
      }
    }
  }
  s.resize(262144);
  return s;
}

std::string asString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Undoes x ^= x >> s.
uint64_t unshift(uint64_t y, int s) {
  uint64_t x = y;
  for (int i = 0; i < 64 / s + 1; i++) x = y ^ (x >> s);
  return x;
}

uint64_t inverseOdd(uint64_t a) {
  uint64_t x = a;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; i++) x *= 2 - a * x;
  return x;
}

// The parameter whose first SplitMix64 draw is z: the mixer is a bijection.
uint64_t paramForFirstDraw(uint64_t z) {
  z = unshift(z, 31);
  z *= inverseOdd(0x94D049BB133111EBULL);
  z = unshift(z, 27);
  z *= inverseOdd(0xBF58476D1CE4E5B9ULL);
  z = unshift(z, 30);
  return z - 0x9E3779B97F4A7C15ULL;
}

TEST(GenText, MatchesPlainReferenceAndAlphabet) {
  std::vector<uint8_t> buf;
  for (uint64_t p : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0123456789ABCDEFULL}) {
    genText(buf, p);
    ASSERT_EQ(buf.size(), 262144u) << p;
    EXPECT_EQ(asString(buf), referenceText(p)) << p;
    for (uint8_t c : buf) {
      bool ok = (c >= 'a' && c <= 'z') || c == ' ' || c == '.' || c == ',' || c == '\n';
      ASSERT_TRUE(ok) << "byte " << int(c) << " for p=" << p;
    }
  }
}

TEST(GenText, BufferNeverReallocatesOnceSized) {
  std::vector<uint8_t> buf;
  buf.reserve(workloads::kTextRoom);
  const uint8_t* data = buf.data();
  for (uint64_t p = 0; p < 8; p++) {
    genText(buf, p * 0x9E3779B97F4A7C15ULL);
    EXPECT_EQ(buf.data(), data);
  }
}

TEST(GenText, SeparatorRules) {
  const auto& words = bench::wordList();
  // Pieces, low bits first: 187 = 11 x 17 takes the full stop; 0 is word 0
  // with a full stop; 11 a comma; 97 a line feed.
  uint64_t z = 187 | (0ULL << 16) | (11ULL << 32) | (97ULL << 48);
  uint64_t p = paramForFirstDraw(z);
  uint64_t check = p;
  ASSERT_EQ(bench::splitmix64(check), z);
  std::vector<uint8_t> buf;
  genText(buf, p);
  std::string w0 = words[0];
  std::string want = w0 + ". " + w0 + ". " + w0 + ", " + w0 + "\n";
  EXPECT_EQ(asString(buf).substr(0, want.size()), want);

  // 0x1234: word (0x12 x 0x34) >> 4 = 58, no divisor matches, so a space.
  p = paramForFirstDraw(0x1234);
  genText(buf, p);
  EXPECT_EQ(asString(buf).substr(0, words[58].size() + 1), words[58] + " ");
}

TEST(Compress, KnownAnswers) {
  compressWorker w;
  struct Case {
    uint64_t p;
    size_t len;
    uint32_t crc;
    uint64_t value;
  } cases[] = {
      {0, 110935, 0x3554B4CC, 0x1B1573554B4CCULL},
      {1, 110727, 0x7C9ED342, 0x1B0877C9ED342ULL},
  };
  std::vector<uint8_t> text;
  for (const auto& c : cases) {
    uint64_t v = w.Compute(c.p);
    EXPECT_EQ(w.Stream().size(), c.len) << c.p;
    EXPECT_EQ(wltest::Crc32(w.Stream()), c.crc) << c.p;
    EXPECT_EQ(v, c.value) << std::hex << v;
    genText(text, c.p);
    EXPECT_EQ(wltest::InflateRaw(w.Stream()), asString(text)) << c.p;
  }
}

TEST(Compress, ValueIsLengthAndCrcWhateverCameBefore) {
  const CompressWorkload wl;
  auto fresh = wl.NewWorker();
  compressWorker used;
  // The used worker has compressed other texts first; values must not care.
  (void)used.Compute(1);
  (void)used.Compute(0xDEADBEEF);
  uint64_t p = 0x5EED5EED5EED5EEDULL;
  uint64_t a = fresh->Compute(p);
  uint64_t b = used.Compute(p);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b >> 32, used.Stream().size());
  EXPECT_EQ(b & 0xFFFFFFFF, wltest::Crc32(used.Stream()));
  std::vector<uint8_t> text;
  genText(text, p);
  EXPECT_EQ(wltest::InflateRaw(used.Stream()), asString(text));
}

TEST(CompressWorkload, Contract) {
  const CompressWorkload wl;
  EXPECT_EQ(wl.Name(), "compress/v1");
  bench::Hash seed = bench::RunSeed("compress/v1", 42, 3);
  for (uint64_t i : {0ULL, 1ULL, 1000ULL}) {
    EXPECT_EQ(wl.ChunkParam(seed, i), bench::PlainChunkParam(seed, i));
  }
  const bench::Workload& base = wl;
  const auto* prep = dynamic_cast<const bench::Preparer*>(&base);
  ASSERT_NE(prep, nullptr);
  prep->Prepare();
  prep->Prepare();
  EXPECT_EQ(dynamic_cast<const bench::Unavailable*>(&base), nullptr);
}

}  // namespace
