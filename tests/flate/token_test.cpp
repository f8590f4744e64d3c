// Token buffer: match splitting, code tables, the float size estimate and a
// check that the library's float arithmetic is not contracted to FMA.
#include "flate/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using flate::Tokens;

TEST(TokenTest, AddMatchLongSplitsPieces) {
  struct {
    int length;
    std::vector<int> pieces;
  } cases[] = {
      {3, {3}},        {258, {258}},    {259, {255, 4}},      {260, {255, 5}},
      {261, {255, 6}}, {262, {258, 4}}, {517, {258, 255, 4}}, {998, {258, 258, 258, 224}},
  };
  auto t = std::make_unique<Tokens>();
  for (const auto& c : cases) {
    t->Reset();
    t->AddMatchLong(c.length, 99);
    ASSERT_EQ(t->n, c.pieces.size()) << c.length;
    int sum = 0;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      uint32_t tok = t->tokens[i];
      EXPECT_EQ(tok & flate::matchType, flate::matchType);
      EXPECT_EQ(int((tok >> 22) & 0xFF) + 3, c.pieces[i]) << c.length << " piece " << i;
      EXPECT_EQ(tok & 0xFFFF, 99u);
      EXPECT_EQ((tok >> 16) & 31, flate::offsetCode(99));
      sum += c.pieces[i];
    }
    EXPECT_EQ(sum, c.length);
    EXPECT_EQ(t->offHist[flate::offsetCode(99)], c.pieces.size());
  }
}

TEST(TokenTest, LengthAndDistanceCodes) {
  // length-3 -> RFC 1951 code index (symbol 257 + c)
  EXPECT_EQ(flate::lengthCode(0), 0u);     // length 3
  EXPECT_EQ(flate::lengthCode(7), 7u);     // length 10
  EXPECT_EQ(flate::lengthCode(8), 8u);     // length 11
  EXPECT_EQ(flate::lengthCode(254), 27u);  // length 257: code 284, extra 30
  EXPECT_EQ(254 - flate::lengthBase[27], 30);
  EXPECT_EQ(flate::lengthCode(255), 28u);  // length 258: code 285
  EXPECT_EQ(flate::lengthExtraBits[28], 0);
  // distance-1 -> distance code
  struct {
    uint32_t distMinus1, code;
  } d[] = {{0, 0},    {3, 3},    {4, 4},    {5, 4},      {6, 5},      {255, 15},
           {256, 16}, {383, 16}, {384, 17}, {24575, 28}, {24576, 29}, {32767, 29}};
  for (auto c : d) EXPECT_EQ(flate::offsetCode(c.distMinus1), c.code) << c.distMinus1;
  EXPECT_EQ(32767 - flate::offsetBase[29], 8191u);
  EXPECT_EQ(flate::offsetExtraBits[29], 13);
  // Every length and distance falls in its code's range.
  for (uint32_t x = 0; x < 255; x++) {
    uint32_t c = flate::lengthCode(x);
    EXPECT_GE(x, flate::lengthBase[c]);
    EXPECT_LT(x - flate::lengthBase[c], 1u << flate::lengthExtraBits[c]) << x;
  }
  for (uint32_t v = 0; v < 32768; v++) {
    uint32_t c = flate::offsetCode(v);
    ASSERT_GE(v, flate::offsetBase[c]);
    ASSERT_LT(v - flate::offsetBase[c], 1u << flate::offsetExtraBits[c]) << v;
  }
}

float bitsToFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The same steps with every intermediate forced through memory, so no
// compiler can fuse them.
float separatelyRounded(float v) {
  int32_t u;
  std::memcpy(&u, &v, 4);
  volatile float e = float(((u >> 23) & 255) - 128);
  volatile float m = bitsToFloat((uint32_t(u) & 0x807FFFFFu) + 0x3F800000u);
  volatile float p = -0.34484843f * m;
  p = p + 2.02466578f;
  p = p * m;
  p = p - 0.67487759f;
  volatile float r = e + p;
  return r;
}

TEST(TokenTest, FastLog2IsSeparatelyRounded) {
  EXPECT_EQ(flate::mFastLog2(1.0f), 0.0049397945f);
  EXPECT_EQ(flate::mFastLog2(0.5f), -0.9950602055f);
  EXPECT_EQ(floatBits(flate::mFastLog2(0.25f)), floatBits(-1.9950602055f));
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; i++) {
    seed = seed * 1664525u + 1013904223u;
    float v = bitsToFloat((seed >> 9) | 0x3F000000u);  // mantissas in [0.5, 1)
    v = v * float(1 + (i % 97)) / 97.0f;
    ASSERT_EQ(floatBits(flate::mFastLog2(v)), floatBits(separatelyRounded(v))) << v;
  }
}

// The library's translation units must be built with -ffp-contract=off; the
// build records its commands beside the test binaries.
TEST(TokenTest, LibraryBuiltWithoutContraction) {
  const char* bin = std::getenv("QUORLIN_TEST_BIN");
  if (bin == nullptr) GTEST_SKIP() << "QUORLIN_TEST_BIN not set";
  std::ifstream f(std::string(bin) + "/../compile_commands.json");
  if (!f) GTEST_SKIP() << "no compile_commands.json";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  int seen = 0;
  for (size_t pos = 0; (pos = all.find("\"command\"", pos)) != std::string::npos; pos++) {
    size_t end = all.find('\n', pos);
    std::string cmd = all.substr(pos, end - pos);
    if (cmd.find("/src/flate/") == std::string::npos) continue;
    seen++;
    EXPECT_NE(cmd.find("-ffp-contract=off"), std::string::npos) << cmd;
  }
  EXPECT_GT(seen, 0);
}

TEST(TokenTest, EstimatedBits) {
  auto t = std::make_unique<Tokens>();
  EXPECT_EQ(t->EstimatedBits(), 0);

  // 3 x 'a', 1 x 'b': 3*1 + 1*1.9950602 + 15, truncated.
  for (uint8_t b : {'a', 'a', 'b', 'a'}) t->AddLiteral(b);
  EXPECT_EQ(t->EstimatedBits(), 19);

  t->Reset();
  for (uint8_t b : std::string("hello, ")) t->AddLiteral(b);
  t->AddMatch(12 - 3, 7 - 1);
  t->AddEOB();
  EXPECT_EQ(t->n, 9u);
  EXPECT_EQ(t->EstimatedBits(), 41);
}

TEST(TokenTest, ResetOfEmptyBufferKeepsHistograms) {
  auto t = std::make_unique<Tokens>();
  t->extraHist[0] = 1;  // as the block writer leaves it on an open block
  t->Reset();
  EXPECT_EQ(t->extraHist[0], 1);
  t->AddLiteral('x');
  t->AddMatch(0, 0);
  t->Reset();
  EXPECT_EQ(t->n, 0u);
  EXPECT_EQ(t->extraHist[0], 0);
  EXPECT_EQ(t->extraHist[1], 0);
  EXPECT_EQ(t->litHist['x'], 0);
  EXPECT_EQ(t->offHist[0], 0);
}

}  // namespace
