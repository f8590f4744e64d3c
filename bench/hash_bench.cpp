// hash/v1 speed beside a reference measured in the same run: OpenSSL's
// SHA-256 over 64 KiB messages expressed in chunks (8 MiB hashed per chunk),
// the run loop's own cost per chunk, and two-thread scaling with the CPU
// time the threads actually got. Usage: hash_bench [seconds-per-figure]
#include <openssl/sha.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/chain.h"
#include "bench/run.h"
#include "workloads/hash.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The run loop with a workload that does no work: what remains is the claim,
// the clock read, chunkHash and the bookkeeping.
class identityWorkload final : public bench::Workload {
 public:
  uint64_t ChunkParam(const bench::Hash& seed, uint64_t idx) const override {
    return bench::PlainChunkParam(seed, idx);
  }
  std::string Name() const override { return "identity/v1"; }
  std::unique_ptr<bench::Worker> NewWorker() const override { return std::make_unique<w>(); }

 private:
  struct w final : bench::Worker {
    uint64_t Compute(uint64_t p) override { return p; }
  };
};

struct figure {
  double rate;     // chunks/s
  double cpuUsed;  // CPU seconds per wall second
};

figure runFor(const bench::Workload& w, int threads, double seconds) {
  base::CancelToken ctx;
  bench::Options opt;
  opt.Seed = 1;
  opt.Threads = threads;
  opt.Duration = static_cast<int64_t>(seconds * 1e9);
  double c0 = cpuSeconds();
  auto r = bench::Run(ctx, w, opt);
  double c1 = cpuSeconds();
  return {r.Rate, (c1 - c0) / (r.Elapsed / 1e9)};
}

double opensslChunkRate(double seconds) {
  std::vector<uint8_t> buf(65536, 0x5A);
  uint8_t d[32];
  uint64_t n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 128; i++) SHA256(buf.data(), buf.size(), d);
    buf[0] ^= d[0];
    n++;
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return n / s;  // 128 x 64 KiB = 8 MiB per "chunk"
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  workloads::HashWorkload hash;
  identityWorkload ident;

  double ref = opensslChunkRate(secs);
  figure one = runFor(hash, 1, secs);
  double ref2 = opensslChunkRate(secs);
  figure two = runFor(hash, 2, secs);
  figure loop = runFor(ident, 1, secs);

  double refMean = (ref + ref2) / 2;
  std::printf("OpenSSL SHA-256 (64 KiB messages): %.2f chunks/s (8 MiB per chunk; %.0f MB/s)\n",
              refMean, refMean * 8 * 1048576 / 1e6);
  std::printf("hash/v1 1 thread:  %.2f chunks/s  ratio %.3f of OpenSSL  (CPU %.2f)\n", one.rate,
              one.rate / refMean, one.cpuUsed);
  std::printf("hash/v1 2 threads: %.2f chunks/s  scaling %.2fx  (CPU %.2f of 2.00)\n", two.rate,
              two.rate / one.rate, two.cpuUsed);
  std::printf("run loop alone: %.0f chunks/s = %.3f us per chunk (incl. chunkHash)\n", loop.rate,
              1e6 / loop.rate);
  return 0;
}
