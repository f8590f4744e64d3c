// Whole-stream tests of the Writer: known output bytes, the compress
// workload's reference streams, zlib round trips, split and reset invariance.
#include <gtest/gtest.h>

#include <random>

#include "flate/writer.h"
#include "testdata.h"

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
  std::string z127 = "04 C0 81 00 00 00 00 00 90 6F F5 " + ToHex(std::vector<uint8_t>(16, 0)) + " 0E 00";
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

}  // namespace
