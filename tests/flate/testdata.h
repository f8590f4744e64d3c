// Inputs shared by the compressor's tests: the generated text of the compress
// workload (word list and text rebuilt here, as the tests link only the
// compressor), and helpers to compress and to inflate with zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flatetest {

// 262144 bytes of word-like text for parameter p.
std::vector<uint8_t> GenText(uint64_t p);

// Whole stream from a new writer at level, one Write call.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& in, int level);

// Raw inflate with zlib; fails the test on a decode error.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& z);

uint32_t Crc32(const std::vector<uint8_t>& b);
std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const std::vector<uint8_t>& b);

}  // namespace flatetest
