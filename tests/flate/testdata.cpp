// Test inputs and zlib helpers for the compressor's tests.
#include "testdata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "flate/writer.h"

namespace flatetest {

namespace {

// Adds a fixed odd increment to state and mixes the sum into the returned value. The state is
// passed by reference, so each call moves the caller's sequence on, and a given start value always
// replays the same outputs.
uint64_t splitmix64(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Built once, on first use, from a fixed seed: 4096 words of 1 to 9 letters. Every run and every
// GenText call therefore shares the same list.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    const char* letters = "etaoinshrdlucmfwypvbgkjqxz";
    uint64_t st = 0x636F6D7072657373ull;  // "compress"
    for (int i = 0; i < 4096; i++) {
      uint64_t n = splitmix64(st) % 9 + 1;
      std::string word;
      for (uint64_t k = 0; k < n; k++) {
        uint64_t z = splitmix64(st);
        uint64_t a = z & 0xFF, b = (z >> 8) & 0xFF;
        // a*b is at most 65025, so after >>8 the value lies in 0..254 before %26 picks a letter.
        word.push_back(letters[((a * b) >> 8) % 26]);
      }
      out.push_back(word);
    }
    return out;
  }();
  return w;
}

}  // namespace

// The same p always gives the same bytes, because st starts at p and only splitmix64 advances it.
std::vector<uint8_t> GenText(uint64_t p) {
  const auto& w = words();
  std::vector<uint8_t> out;
  // Each pass adds four words of at most 9 letters, each followed by at most 2 bytes, so at most
  // 44 bytes. The loop therefore stops below 262144+44, and this reserve avoids any reallocation
  // before the trim.
  out.reserve(262208);
  uint64_t st = p;
  while (out.size() < 262144) {
    uint64_t z = splitmix64(st);
    for (int k = 0; k < 4; k++) {
      uint64_t v = (z >> (16 * k)) & 0xFFFF;
      // The index is at most (255*255)>>4 = 4064, which always falls inside the 4096-word list.
      // For example, v = 0x1234 gives (18*52)>>4 = 58.
      const std::string& word = w[((v >> 8) * (v & 0xFF)) >> 4];
      out.insert(out.end(), word.begin(), word.end());
      // The tests run in this order, so a v divisible by both 17 and 11, such as 187, gets ". ".
      if (v % 17 == 0) {
        out.push_back('.');
        out.push_back(' ');
      } else if (v % 11 == 0) {
        out.push_back(',');
        out.push_back(' ');
      } else if (v % 97 == 0) {
        out.push_back('\n');
      } else {
        out.push_back(' ');
      }
    }
  }
  // Drops the last pass's overshoot, so the length is always exactly 262144.
  out.resize(262144);
  return out;
}

// A failed EXPECT marks the test as failed but still returns what the sink received. A writer that
// cannot be created yields an empty vector.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& in, int level) {
  std::vector<uint8_t> out;
  flate::VectorSink sink(&out);
  auto w = flate::NewWriter(&sink, level);
  EXPECT_TRUE(w.ok());
  if (!w.ok()) return out;
  auto r = (*w)->Write(in);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE((*w)->Close().ok());
  return out;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& z) {
  z_stream s{};
  // Negative window bits select raw deflate, with no zlib header or checksum around the blocks.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  int rc;
  // Drains output 64 KiB at a time. inflate returns Z_OK while it makes progress and Z_STREAM_END
  // after the final block. Any error code, including Z_BUF_ERROR for a truncated stream, ends the
  // loop and fails the check below.
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "inflate: " << (s.msg ? s.msg : "");
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the final block";
  inflateEnd(&s);
  return out;
}

uint32_t Crc32(const std::vector<uint8_t>& b) {
  return uint32_t(crc32(0, b.data(), uInt(b.size())));
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  // Skips anything that is not a hex digit, such as spaces. A trailing odd digit is then dropped
  // by the loop's i + 1 bound.
  for (char c : hex) {
    if (isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const std::vector<uint8_t>& b) {
  std::string s;
  // Holds two hex digits, a space and the terminating NUL.
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X ", v);
    s += buf;
  }
  // Removes the trailing separator. Empty input gives an empty string.
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace flatetest
