// zlib raw inflate as the independent decoder of every stream the workload
// tests produce.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>

namespace wltest {

// Inflates one complete raw DEFLATE stream. Fails the test when the stream is
// malformed, unfinished or followed by extra bytes.
inline std::string InflateRaw(std::span<const uint8_t> in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "stream did not end cleanly";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the final block";
  inflateEnd(&zs);
  return out;
}

inline uint32_t Crc32(std::span<const uint8_t> in) {
  return static_cast<uint32_t>(crc32_z(0, in.data(), in.size()));
}

}  // namespace wltest
