// compress/v1 and web/v1 speed through the run loop on 1 and 2 threads, with
// the CPU time the threads actually got, beside zlib doing the same
// compression work in the same run. Usage: workloads_bench [seconds-per-figure]
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/run.h"
#include "workloads/compress.h"
#include "workloads/web.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct figure {
  double rate;     // chunks/s
  double cpuUsed;  // CPU seconds per wall second, over the whole process
};

figure runFor(const bench::Workload& w, int threads, double seconds) {
  base::CancelToken ctx;
  bench::Options opt;
  opt.Seed = 7;
  opt.Threads = threads;
  opt.Duration = static_cast<int64_t>(seconds * 1e9);
  if (auto* prep = dynamic_cast<const bench::Preparer*>(&w)) prep->Prepare();
  double c0 = cpuSeconds();
  auto r = bench::Run(ctx, w, opt);
  double c1 = cpuSeconds();
  return {r.Rate, (c1 - c0) / (r.Elapsed / 1e9)};
}

// One zlib raw-deflate stream at level over in; returns the stream's length.
size_t zlibDeflate(z_stream& zs, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  deflateReset(&zs);
  out.resize(deflateBound(&zs, n));
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  return out.size() - zs.avail_out;
}

// A compress/v1 chunk with zlib level 6 in place of our writer: text
// generation, compression and CRC-32, one thread.
figure zlibCompressChunkRate(double seconds) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> src, out;
  src.reserve(workloads::kTextRoom);
  uint64_t n = 0, sink = 0;
  double c0 = cpuSeconds();
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    workloads::genText(src, n * 0x9E3779B97F4A7C15ULL);
    size_t len = zlibDeflate(zs, src.data(), src.size(), out);
    sink += crc32_z(0, out.data(), len);
    n++;
  }
  deflateEnd(&zs);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - c0;
  if (sink == 1) std::puts("");
  return {n / s, cpu / s};
}

// The pages that one web/v1 chunk compresses, recovered from its responses.
std::vector<std::string> compressedPages(uint64_t p) {
  workloads::webWorker w;
  std::vector<std::string> pages;
  for (uint32_t r = 0; r < 240; r++) {
    auto resp = w.Serve(p, r);
    std::string s(resp.begin(), resp.end());
    if (s.find("Content-Encoding: deflate") == std::string::npos) continue;
    size_t at = s.find("\r\n\r\n") + 4;
    z_stream zs{};
    inflateInit2(&zs, -15);
    std::string page(65536, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(s.data() + at);
    zs.avail_in = static_cast<uInt>(s.size() - at);
    zs.next_out = reinterpret_cast<Bytef*>(page.data());
    zs.avail_out = static_cast<uInt>(page.size());
    inflate(&zs, Z_FINISH);
    page.resize(page.size() - zs.avail_out);
    inflateEnd(&zs);
    pages.push_back(std::move(page));
  }
  return pages;
}

// zlib level 1 compressing the pages of web/v1 chunks: the compression share
// of a chunk done by zlib, in chunks/s.
figure zlibWebCompressionRate(double seconds) {
  std::vector<std::vector<std::string>> chunks;
  for (uint64_t p = 0; p < 8; p++) chunks.push_back(compressedPages(p * 0x9E3779B97F4A7C15ULL));
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out;
  uint64_t n = 0, sink = 0;
  double c0 = cpuSeconds();
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (const auto& page : chunks[n % chunks.size()]) {
      sink += zlibDeflate(zs, reinterpret_cast<const uint8_t*>(page.data()), page.size(), out);
    }
    n++;
  }
  deflateEnd(&zs);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - c0;
  if (sink == 1) std::puts("");
  return {n / s, cpu / s};
}

// Chunks per CPU-second: the figure that survives a busy machine.
double perCpu(const figure& f) { return f.cpuUsed > 0 ? f.rate / f.cpuUsed : 0; }

void report(const char* name, const figure& one, const figure& two, const figure& ref,
            const char* refName) {
  std::printf("%s 1 thread:  %8.2f chunks/s  (CPU %.2f)  %.2f per CPU-s, ratio %.2f of %s\n", name,
              one.rate, one.cpuUsed, perCpu(one), perCpu(one) / perCpu(ref), refName);
  std::printf(
      "%s 2 threads: %8.2f chunks/s  (CPU %.2f of 2.00)  scaling %.2fx, per CPU-second %.2fx\n",
      name, two.rate, two.cpuUsed, two.rate / one.rate, perCpu(two) / perCpu(one) * 2);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  workloads::CompressWorkload compress;
  workloads::WebWorkload web;

  figure zc = zlibCompressChunkRate(secs);
  figure c1 = runFor(compress, 1, secs);
  figure c2 = runFor(compress, 2, secs);
  figure zw = zlibWebCompressionRate(secs);
  figure w1 = runFor(web, 1, secs);
  figure w2 = runFor(web, 2, secs);

  std::printf(
      "zlib level 6 in place of our writer (compress/v1 chunk, 1 thread): %.2f chunks/s (CPU "
      "%.2f)\n",
      zc.rate, zc.cpuUsed);
  report("compress/v1", c1, c2, zc, "zlib-6 chunk");
  std::printf(
      "zlib level 1 on the pages a web/v1 chunk compresses (1 thread): %.2f chunks/s (CPU %.2f)\n",
      zw.rate, zw.cpuUsed);
  report("web/v1     ", w1, w2, zw, "zlib-1 pages alone");
  return 0;
}
