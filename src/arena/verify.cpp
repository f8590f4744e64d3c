// Result checking for the arena. Cheap field checks come first so a plainly
// wrong answer is named precisely; the chain and the sampled chunks follow.
#include "arena/verify.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/text.h"
#include "bench/chain.h"
#include "match/catalogue.h"

namespace arena {
namespace {

// Shorthand for the duration form used in the messages below.
std::string dur(int64_t ns) { return base::FormatDuration(ns); }

// Chunk numbers to recompute for a run of n chunks: the first, the last and
// up to kRandomSamples others, without repeats, in increasing order.
std::vector<uint64_t> sampleChunks(uint64_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> idx;
  // With no chunks there is nothing to recompute; without this return, n - 1 would wrap to the
  // largest uint64_t and rng() % n would divide by zero.
  if (n == 0) return idx;
  idx.push_back(0);
  idx.push_back(n - 1);
  // A draw can repeat 0, n - 1 or an earlier draw; sort and unique drop such repeats, so at most
  // kRandomSamples + 2 chunks remain, and n = 1 gives just {0}.
  for (int i = 0; i < kRandomSamples; i++) idx.push_back(rng() % n);
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  return idx;
}

base::Result<void> verifyRun(const bench::Workload& w, const proto::Start& start, int64_t threads,
                             int64_t i, const bench::RunResult& r, std::mt19937_64& rng) {
  const std::string name = w.Name();
  // Every message starts with the one-based run number, so run index 0 is reported as 1回目.
  const auto fail = [&](const std::string& why) {
    return base::Error(base::Sprintf("%lld回目: %s", static_cast<long long>(i + 1), why.c_str()));
  };
  if (r.Workload != name)
    return fail(base::Sprintf("ワークロードが %s (正しくは %s)", base::Quote(r.Workload).c_str(),
                              name.c_str()));
  if (r.Seed != start.Seed)
    return fail(base::Sprintf("シードが %llu (指示は %llu)",
                              static_cast<unsigned long long>(r.Seed),
                              static_cast<unsigned long long>(start.Seed)));
  if (r.Run != i)
    return fail(base::Sprintf("run が %lld (正しくは %lld)", static_cast<long long>(r.Run),
                              static_cast<long long>(i)));
  if (r.Duration != start.Duration)
    return fail(base::Sprintf("duration_ns が %lld (指示は %lld)",
                              static_cast<long long>(r.Duration),
                              static_cast<long long>(start.Duration)));
  if (r.Threads != threads)
    return fail(base::Sprintf("スレッド数が %lld (この種目では %lld)",
                              static_cast<long long>(r.Threads), static_cast<long long>(threads)));
  // Checked before the sampling loop, which indexes Values by chunk numbers below Chunks.
  if (r.Values.size() != r.Chunks)
    return fail(base::Sprintf("値の数 %zu がチャンク数 %llu と合わない", r.Values.size(),
                              static_cast<unsigned long long>(r.Chunks)));
  // The run loop hands out chunks until the deadline, so a complete run lasts
  // at least the ordered time; a shorter one would inflate the rate.
  if (r.Elapsed < r.Duration)
    return fail(base::Sprintf("計測時間 %s が指示の %s より短い", dur(r.Elapsed).c_str(),
                              dur(r.Duration).c_str()));
  // The reported rate must match within a relative 1e-9, or an absolute 1e-9 when want is below 1;
  // the negated comparison also rejects a NaN rate, since any comparison with NaN is false.
  const double want = RateOf(r.Chunks, r.Elapsed);
  if (!(std::fabs(r.Rate - want) <= 1e-9 * std::max(1.0, want)))
    return fail(base::Sprintf("速度 %.2f/s がチャンク数と計測時間から求めた %.2f/s と合わない",
                              r.Rate, want));

  // The seed is rebuilt from the catalogue workload's name, the ordered seed and the run index,
  // not from the player's copies, which were only compared above.
  const bench::Hash seed = bench::RunSeed(name, start.Seed, i);
  // One fresh worker recomputes every sampled chunk of this run.
  auto worker = w.NewWorker();
  for (uint64_t c : sampleChunks(r.Chunks, rng)) {
    const uint64_t v = worker->Compute(w.ChunkParam(seed, c));
    if (v != r.Values[c])
      return fail(base::Sprintf(
          "チャンク %llu の値が %llu (正しくは %llu)", static_cast<unsigned long long>(c),
          static_cast<unsigned long long>(r.Values[c]), static_cast<unsigned long long>(v)));
  }
  // The chain folds all reported values, so a changed value that was not sampled still changes the
  // final hash.
  const std::string chain = bench::Chain(w, r.Values, seed).String();
  if (r.FinalHash != chain)
    return fail(base::Sprintf("final_hash %s がハッシュチェーンの %s と合わない",
                              base::Quote(r.FinalHash).c_str(), chain.c_str()));
  return base::Ok();
}

}  // namespace

// Whole seconds and the remainder are converted separately, so large nanosecond counts keep their
// precision; 2,500,000,000 ns gives 2 + 0.5 = 2.5 s, and 10 chunks then give 4/s. It is the same
// expression as in bench::Run.
double RateOf(uint64_t chunks, int64_t elapsedNs) {
  const double s = static_cast<double>(elapsedNs / 1000000000) +
                   static_cast<double>(elapsedNs % 1000000000) / 1e9;
  return (chunks == 0 || s <= 0) ? 0 : static_cast<double>(chunks) / s;
}

base::Result<double> VerifyResult(const proto::Start& start, int64_t helloThreads,
                                  const proto::Result& res, uint64_t sampleSeed) {
  auto w = match::Workload(start.Event.Name);
  // Preparation and the availability check come before any field of the player's answer, so an
  // unusable workload is reported as unverifiable rather than as a wrong answer.
  if (!w.ok()) return base::Error("検証できない: " + w.error().message());
  if (auto* p = dynamic_cast<const bench::Preparer*>(*w)) p->Prepare();
  if (auto* u = dynamic_cast<const bench::Unavailable*>(*w)) {
    if (auto avail = u->CheckAvailable(); !avail.ok())
      return base::Error("検証できない: " + avail.error().message());
  }

  if (res.Event != start.Event.Name)
    return base::Error(base::Sprintf("結果の種目が %s (指示は %s)", base::Quote(res.Event).c_str(),
                                     start.Event.Name.c_str()));
  if (static_cast<int64_t>(res.Runs.size()) != start.Runs)
    return base::Error(base::Sprintf("結果が %zu 回分 (指示は %lld 回)", res.Runs.size(),
                                     static_cast<long long>(start.Runs)));
  // Only multi events take the thread count announced in hello; every other mode must report
  // exactly one thread.
  const int64_t threads = start.Event.Mode == "multi" ? helloThreads : 1;
  // One generator serves all runs, so samples differ from run to run, while the same sampleSeed
  // repeats the whole sequence.
  std::mt19937_64 rng(sampleSeed);
  double sum = 0;
  for (size_t i = 0; i < res.Runs.size(); i++) {
    auto ok = verifyRun(**w, start, threads, static_cast<int64_t>(i), res.Runs[i], rng);
    // The first failing run ends verification; later runs are not checked.
    if (!ok.ok()) return ok.error();
    sum += res.Runs[i].Rate;
  }
  // Mean of the reported rates, each already checked against its chunk count and time; with no
  // runs, possible only when start.Runs is 0, the rate is 0.
  return res.Runs.empty() ? 0.0 : sum / static_cast<double>(res.Runs.size());
}

}  // namespace arena
