// Compression speed of our DEFLATE writer at levels 1 and 6 beside zlib and
// libdeflate at the same levels, on the compress workload's 256 KiB text.
// Rounds interleave the six codecs so machine noise hits them alike; speeds
// are per second of this thread's CPU time (the machine is shared), with the
// CPU share of wall time printed beside. Prints min/median/max MB/s per codec
// and our median ratio against each reference.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "flate/writer.h"
#include "workloads/compress.h"

namespace {

struct Codec {
  std::string name;
  std::function<size_t()> run;  // compresses the text once, returns the stream size
  std::vector<double> mbps;
  size_t size = 0;
};

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<uint8_t> text;
  workloads::genText(text, 0);
  const size_t n = text.size();

  std::vector<uint8_t> out;
  out.reserve(n + n / 8 + 1024);
  flate::VectorSink sink(&out);
  auto ours1 = flate::NewWriter(&sink, 1);
  auto ours6 = flate::NewWriter(&sink, 6);
  if (!ours1.ok() || !ours6.ok()) {
    std::fprintf(stderr, "NewWriter failed\n");
    return 1;
  }
  auto oursRun = [&](flate::Writer& w) {
    out.clear();
    w.Reset(&sink);
    if (!w.Write(text).ok() || !w.Close().ok()) std::abort();
    return out.size();
  };

  std::vector<uint8_t> zbuf(compressBound(uLong(n)) + 64);
  z_stream zs1{}, zs6{};
  deflateInit2(&zs1, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  deflateInit2(&zs6, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  auto zlibRun = [&](z_stream& s) {
    deflateReset(&s);
    s.next_in = text.data();
    s.avail_in = uInt(n);
    s.next_out = zbuf.data();
    s.avail_out = uInt(zbuf.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
    return size_t(s.total_out);
  };

  libdeflate_compressor* ld1 = libdeflate_alloc_compressor(1);
  libdeflate_compressor* ld6 = libdeflate_alloc_compressor(6);
  auto ldRun = [&](libdeflate_compressor* c) {
    size_t r = libdeflate_deflate_compress(c, text.data(), n, zbuf.data(), zbuf.size());
    if (r == 0) std::abort();
    return r;
  };

  std::vector<Codec> codecs = {
      {"ours level 1", [&] { return oursRun(**ours1); }, {}, 0},
      {"zlib level 1", [&] { return zlibRun(zs1); }, {}, 0},
      {"libdeflate level 1", [&] { return ldRun(ld1); }, {}, 0},
      {"ours level 6", [&] { return oursRun(**ours6); }, {}, 0},
      {"zlib level 6", [&] { return zlibRun(zs6); }, {}, 0},
      {"libdeflate level 6", [&] { return ldRun(ld6); }, {}, 0},
  };
  for (auto& c : codecs) c.size = c.run();  // warm-up
  double cpuTotal = 0, wallTotal = 0;
  for (int r = 0; r < rounds; r++) {
    for (auto& c : codecs) {
      auto w0 = std::chrono::steady_clock::now();
      double c0 = threadCpuSeconds();
      // Several passes per sample so each timing spans a few milliseconds.
      for (int k = 0; k < 4; k++) c.run();
      double cpu = threadCpuSeconds() - c0;
      cpuTotal += cpu;
      wallTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      c.mbps.push_back(4.0 * double(n) / 1e6 / cpu);
    }
  }

  std::printf("input: %zu bytes of generated text, %d rounds x 4 passes\n", n, rounds);
  std::printf("MB/s per CPU second; this thread got %.0f%% of wall time\n",
              100.0 * cpuTotal / wallTotal);
  std::printf("%-20s %10s %10s %10s %10s\n", "codec", "min MB/s", "median", "max", "bytes");
  for (auto& c : codecs) {
    auto [mn, mx] = std::minmax_element(c.mbps.begin(), c.mbps.end());
    std::printf("%-20s %10.1f %10.1f %10.1f %10zu\n", c.name.c_str(), *mn, median(c.mbps), *mx,
                c.size);
  }
  auto ratio = [&](int a, int b) { return median(codecs[a].mbps) / median(codecs[b].mbps); };
  std::printf("level 1: ours / zlib = %.2fx (target >= 1.3), ours / libdeflate = %.2fx\n",
              ratio(0, 1), ratio(0, 2));
  std::printf("level 6: ours / zlib = %.2fx (target >= 1.5), ours / libdeflate = %.2fx\n",
              ratio(3, 4), ratio(3, 5));

  deflateEnd(&zs1);
  deflateEnd(&zs6);
  libdeflate_free_compressor(ld1);
  libdeflate_free_compressor(ld6);
  return 0;
}
