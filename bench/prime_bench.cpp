// prime/v1 speed: chunks per second on one and two threads through the run
// loop, the two-thread scaling with the CPU time the threads got, and our
// single-thread rate beside the primesieve program counting the same ranges.
// Usage: prime_bench [seconds per run loop measurement, default 2]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "bench/chain.h"
#include "bench/run.h"
#include "workloads/prime.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kChunkInts = 1048576 * 8;

double rusageSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}
double cpuSeconds() { return rusageSeconds(RUSAGE_SELF); }
double childCpuSeconds() { return rusageSeconds(RUSAGE_CHILDREN); }
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct stats {
  double min, median, max;
};

stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// primesieve's own timing, the CPU time its process took and its count of
// [from, to] on one thread; a negative time when the program is missing or
// its output is not understood.
struct reference {
  double seconds = -1;
  double cpu = 0;
  uint64_t count = 0;
};

reference primesieve(uint64_t from, uint64_t to) {
  // The arguments are our own numbers; nothing from outside reaches the command.
  const std::string cmd = "primesieve " + std::to_string(from) + " " + std::to_string(to) +
                          " -c1 -t1 --time --no-status 2>/dev/null";
  reference r;
  const double c0 = childCpuSeconds();
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    double s;
    unsigned long long c;
    if (std::sscanf(line, "Seconds: %lf", &s) == 1) r.seconds = s;
    if (std::sscanf(line, "Primes: %llu", &c) == 1) r.count = c;
  }
  if (pclose(f) != 0) r.seconds = -1;
  r.cpu = childCpuSeconds() - c0;
  return r;
}

bench::RunResult timedRun(const bench::Workload& w, int64_t threads, double seconds, double* cpu) {
  base::CancelToken ctx;
  bench::Options opt;
  opt.Seed = 0x5EED;
  opt.Threads = threads;
  opt.Duration = static_cast<int64_t>(seconds * 1e9);
  const double c0 = cpuSeconds();
  auto r = bench::Run(ctx, w, opt);
  *cpu = cpuSeconds() - c0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const auto w = workloads::NewPrimeWorkload(10000000000, 10000000000, 1048576, 8);
  auto worker = w->NewWorker();
  const bench::Hash seed = bench::RunSeed(w->Name(), 0x5EED, 0);

  // One thread, chunk by chunk: per-chunk time over chunk starts of a run.
  std::vector<double> perChunk;
  for (uint64_t idx = 0; idx < 64; idx++) {
    const uint64_t p = w->ChunkParam(seed, idx);
    const auto t0 = Clock::now();
    volatile uint64_t v = worker->Compute(p);
    (void)v;
    perChunk.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const stats one = summarize(perChunk);
  std::printf(
      "single chunk, 1 thread: min %.3f ms, median %.3f ms, max %.3f ms (%.1f chunks/s at the "
      "median)\n",
      one.min * 1e3, one.median * 1e3, one.max * 1e3, 1 / one.median);

  // Against primesieve on the same ranges: runs of 32 consecutive chunk
  // ranges from a few chunk starts, so its timer (in ms) resolves well. On a
  // shared machine wall time depends on what else runs, so CPU time is
  // compared too: our thread's, and the primesieve process's less the CPU
  // time of a run over a tiny range (start-up and its own base primes).
  constexpr uint64_t kRunChunks = 32;
  double startup = 1e9;
  for (int rep = 0; rep < 3; rep++) {
    const reference r = primesieve(10000000000, 10000000100);
    if (r.seconds >= 0) startup = std::min(startup, r.cpu);
  }
  std::vector<double> wallRatios, cpuRatios;
  for (uint64_t idx = 0; idx < 4; idx++) {
    const uint64_t p = w->ChunkParam(seed, idx);
    const uint64_t to = p + kRunChunks * kChunkInts - 1;
    std::vector<double> ours, oursCpu, theirs, theirsCpu;
    uint64_t ourCount = 0, theirCount = 0;
    for (int rep = 0; rep < 3; rep++) {
      const auto t0 = Clock::now();
      const double c0 = threadCpuSeconds();
      uint64_t sum = 0;
      for (uint64_t k = 0; k < kRunChunks; k++) sum += worker->Compute(p + k * kChunkInts);
      oursCpu.push_back(threadCpuSeconds() - c0);
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      ourCount = sum;
      const reference r = primesieve(p, to);
      if (r.seconds < 0) break;
      theirs.push_back(r.seconds);
      theirsCpu.push_back(std::max(r.cpu - startup, 1e-6));
      theirCount = r.count;
    }
    const stats o = summarize(ours), oc = summarize(oursCpu);
    if (theirs.empty()) {
      std::printf(
          "[%llu, %llu]: ours %.1f chunks/s (%.1f per CPU-second); primesieve not available, "
          "reference skipped\n",
          static_cast<unsigned long long>(p), static_cast<unsigned long long>(to),
          kRunChunks / o.median, kRunChunks / oc.median);
      continue;
    }
    const stats t = summarize(theirs), tc = summarize(theirsCpu);
    wallRatios.push_back(t.median / o.median);
    cpuRatios.push_back(tc.median / oc.median);
    std::printf(
        "[%llu, %llu]: wall: ours %.1f, primesieve %.1f chunks/s (%.2fx); CPU: ours %.1f, "
        "primesieve %.1f chunks per CPU-second (%.2fx); counts %s (%llu)\n",
        static_cast<unsigned long long>(p), static_cast<unsigned long long>(to),
        kRunChunks / o.median, kRunChunks / t.median, t.median / o.median, kRunChunks / oc.median,
        kRunChunks / tc.median, tc.median / oc.median, ourCount == theirCount ? "agree" : "DIFFER",
        static_cast<unsigned long long>(ourCount));
  }
  if (!cpuRatios.empty()) {
    const stats rw = summarize(wallRatios), rc = summarize(cpuRatios);
    std::printf("primesieve start-up CPU time subtracted: %.1f ms per run\n", startup * 1e3);
    std::printf(
        "ours / primesieve, 1 thread, wall: min %.2fx, median %.2fx, max %.2fx; CPU: min %.2fx, "
        "median %.2fx, max %.2fx (target >= 0.50x)\n",
        rw.min, rw.median, rw.max, rc.min, rc.median, rc.max);
  }

  // The run loop on one and two threads.
  double cpu1 = 0, cpu2 = 0;
  const auto r1 = timedRun(*w, 1, seconds, &cpu1);
  const auto r2 = timedRun(*w, 2, seconds, &cpu2);
  const double el1 = r1.Elapsed / 1e9, el2 = r2.Elapsed / 1e9;
  std::printf(
      "run loop, 1 thread: %.1f chunks/s (%llu chunks in %.2f s, CPU %.2f s = %.2f cores)\n",
      r1.Rate, static_cast<unsigned long long>(r1.Chunks), el1, cpu1, cpu1 / el1);
  std::printf(
      "run loop, 2 threads: %.1f chunks/s (%llu chunks in %.2f s, CPU %.2f s = %.2f cores)\n",
      r2.Rate, static_cast<unsigned long long>(r2.Chunks), el2, cpu2, cpu2 / el2);
  // On a busy machine the threads get less than a core each; the chunks per
  // CPU-second show whether two threads slow each other down (shared
  // caches, memory), which is what limits scaling once both cores are free.
  const double eff1 = r1.Chunks / cpu1, eff2 = r2.Chunks / cpu2;
  std::printf("2-thread scaling: %.2fx measured (target >= 1.8x with both cores free)\n",
              r2.Rate / r1.Rate);
  std::printf(
      "per CPU-second: 1 thread %.1f, 2 threads %.1f chunks; two threads keep %.0f%% of one "
      "thread's speed per core (%.2fx with two free cores)\n",
      eff1, eff2, 100 * eff2 / eff1, 2 * eff2 / eff1);
  return 0;
}
