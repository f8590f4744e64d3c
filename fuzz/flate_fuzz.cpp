// Fuzz target for the DEFLATE writer: every stream must inflate (zlib, raw)
// to its input, and cutting the input into Write calls or reusing a reset
// writer must not change a single output byte.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "flate/writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> inflateRaw(const std::vector<uint8_t>& z, size_t expect) {
  z_stream s{};
  check(inflateInit2(&s, -15) == Z_OK);
  std::vector<uint8_t> out(expect + 1);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  int rc = inflate(&s, Z_FINISH);
  check(rc == Z_STREAM_END);
  check(s.avail_in == 0);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return out;
}

// Grows small fuzz inputs into longer ones so batches of 65535 bytes and the
// history shift are reached too: the input is repeated with a mutation.
std::vector<uint8_t> expand(const uint8_t* data, size_t size, uint8_t factor) {
  std::vector<uint8_t> in(data, data + size);
  if (size == 0 || factor < 200) return in;
  size_t times = (size_t(factor - 199) * 5000) / size + 1;
  for (size_t i = 1; i < times && in.size() < (1 << 18); i++) {
    size_t at = in.size();
    in.insert(in.end(), data, data + size);
    in[at + (i * 31) % size] ^= uint8_t(i);
  }
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int level = (data[0] & 1) ? 6 : 1;
  uint8_t factor = data[1];
  std::vector<uint8_t> in = expand(data + 2, size - 2, factor);

  static std::vector<uint8_t> out;
  static flate::VectorSink sink(&out);
  static auto w1 = flate::NewWriter(&sink, 1);
  static auto w6 = flate::NewWriter(&sink, 6);
  flate::Writer& w = level == 6 ? **w6 : **w1;

  // One Write from a reused (reset) writer.
  out.clear();
  w.Reset(&sink);
  check(w.Write(in).ok());
  check(w.Close().ok());
  std::vector<uint8_t> whole = out;
  check(inflateRaw(whole, in.size()) == in);

  // The same from a new writer, in pieces whose sizes come from the input.
  std::vector<uint8_t> fresh;
  flate::VectorSink freshSink(&fresh);
  auto nw = flate::NewWriter(&freshSink, level);
  check(nw.ok());
  size_t pos = 0;
  uint32_t x = data[0] * 2654435761u + uint32_t(size);
  while (pos < in.size()) {
    x = x * 1664525u + 1013904223u;
    size_t n = (x >> 8) % ((x & 3) == 0 ? 70000 : 300) + 1;
    if (n > in.size() - pos) n = in.size() - pos;
    auto r = (*nw)->Write({in.data() + pos, n});
    check(r.ok() && *r == n);
    pos += n;
  }
  check((*nw)->Close().ok());
  check(fresh == whole);
  return 0;
}
