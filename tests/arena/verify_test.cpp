// Result checking against real runs of the engine: an honest result passes,
// and each way of bending one (a field, a count, a value, the chain) is
// rejected with a reason that names it.
#include "arena/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/cancel.h"
#include "bench/chain.h"
#include "bench/run.h"
#include "match/catalogue.h"

namespace arena {
namespace {

constexpr int64_t kRunNs = 150'000'000;

// An honest answer to st, run here with the engine.
proto::Result honest(const proto::Start& st, int64_t threads) {
  base::CancelToken ctx;
  const bench::Workload* w = *match::Workload(st.Event.Name);
  proto::Result res;
  res.Event = st.Event.Name;
  for (int64_t i = 0; i < st.Runs; i++) {
    bench::Options o;
    o.Seed = st.Seed;
    o.Run = i;
    o.Threads = threads;
    o.Duration = st.Duration;
    res.Runs.push_back(bench::Run(ctx, *w, o));
  }
  return res;
}

proto::Start startFor(const std::string& name, uint64_t seed) {
  for (const auto& e : match::Events())
    if (e.Name == name) return proto::Start{e, seed, kRunNs, 2};
  ADD_FAILURE() << name;
  return {};
}

// Recomputes run r's final hash over its (altered) values, as a cheater
// who knows the chain would.
void rehash(const proto::Start& st, bench::RunResult& r) {
  const bench::Workload* w = *match::Workload(st.Event.Name);
  r.FinalHash = bench::Chain(*w, r.Values, bench::RunSeed(w->Name(), st.Seed, r.Run)).String();
}

TEST(VerifyResult, HonestResultsPassAndEveryBendIsNamed) {
  for (const std::string name : {"hash-single", "prime-single"}) {
    if (!match::Workload(name).ok()) continue;
    SCOPED_TRACE(name);
    auto st = startFor(name, 0xF00DFACE12345678ULL);  // above 2^63
    // Runs long enough for a first, a middle and a last chunk, even in a
    // sanitizer build.
    proto::Result good = honest(st, 1);
    while (std::min(good.Runs[0].Chunks, good.Runs[1].Chunks) < 3 && st.Duration < 2'000'000'000) {
      st.Duration *= 2;
      good = honest(st, 1);
    }
    ASSERT_GE(good.Runs[1].Chunks, 3u) << "the machine is too slow for this test";

    auto ok = VerifyResult(st, 8, good, 1);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_DOUBLE_EQ(*ok, (good.Runs[0].Rate + good.Runs[1].Rate) / 2);

    const uint64_t last = good.Runs[1].Chunks - 1;
    struct Bend {
      const char* what;
      std::function<void(proto::Result&)> bend;
      std::vector<std::string> reasons;  // one of them must appear
    } bends[] = {
        {"event name", [](proto::Result& r) { r.Event = "hash-multi"; }, {"結果の種目"}},
        {"a run missing", [](proto::Result& r) { r.Runs.pop_back(); }, {"1 回分"}},
        {"workload text",
         [](proto::Result& r) { r.Runs[0].Workload = "hash/v0"; },
         {"1回目: ワークロード"}},
        {"event seed", [](proto::Result& r) { r.Runs[1].Seed++; }, {"2回目: シード"}},
        {"run index",
         [](proto::Result& r) { std::swap(r.Runs[0], r.Runs[1]); },
         {"1回目: run が 1"}},
        {"duration", [](proto::Result& r) { r.Runs[0].Duration = 1; }, {"duration_ns"}},
        {"threads", [](proto::Result& r) { r.Runs[0].Threads = 2; }, {"スレッド数が 2"}},
        {"a value short", [](proto::Result& r) { r.Runs[1].Values.pop_back(); }, {"2回目: 値の数"}},
        {"short elapsed",
         [](proto::Result& r) {
           r.Runs[0].Elapsed = r.Runs[0].Duration / 2;
           r.Runs[0].Rate = RateOf(r.Runs[0].Chunks, r.Runs[0].Elapsed);
         },
         {"計測時間"}},
        {"inflated rate", [](proto::Result& r) { r.Runs[0].Rate *= 1.01; }, {"速度"}},
        {"first value, rehashed",
         [&](proto::Result& r) {
           r.Runs[0].Values[0] ^= 1;
           rehash(st, r.Runs[0]);
         },
         {"1回目: チャンク 0 の値"}},
        {"last value, rehashed",
         [&](proto::Result& r) {
           r.Runs[1].Values[last] += 1;
           rehash(st, r.Runs[1]);
         },
         {"2回目: チャンク " + std::to_string(last) + " の値"}},
        {"an extra chunk, rehashed",
         [&](proto::Result& r) {
           r.Runs[1].Values.push_back(42);
           r.Runs[1].Chunks++;
           r.Runs[1].Rate = RateOf(r.Runs[1].Chunks, r.Runs[1].Elapsed);
           rehash(st, r.Runs[1]);
         },
         {"2回目: チャンク " + std::to_string(last + 1) + " の値"}},
        {"final hash",
         [](proto::Result& r) { r.Runs[0].FinalHash[5] ^= 1; },
         {"1回目: final_hash"}},
        {"middle value kept out of the chain",
         [](proto::Result& r) { r.Runs[1].Values[r.Runs[1].Values.size() / 2] ^= 0x80; },
         {"2回目: チャンク", "2回目: final_hash"}},
    };
    for (auto& b : bends) {
      // The prime workload's own chunk parameters need one bent value only.
      if (name != "hash-single" && std::string(b.what) != "last value, rehashed") continue;
      SCOPED_TRACE(b.what);
      proto::Result bent = good;
      b.bend(bent);
      auto r = VerifyResult(st, 8, bent, 7);
      ASSERT_FALSE(r.ok());
      bool named = false;
      for (const auto& want : b.reasons)
        named = named || r.error().message().find(want) != std::string::npos;
      EXPECT_TRUE(named) << r.error().message();
    }
  }
}

TEST(VerifyResult, MultiEventsUseTheAnnouncedThreadCount) {
  // The workload comes from the name, the thread rule from the order's mode.
  const proto::Start multi{{"hash-single", "multi", "hash"}, 5, kRunNs, 1};
  const proto::Result two = honest(multi, 2);
  EXPECT_TRUE(VerifyResult(multi, 2, two, 1).ok());
  auto r = VerifyResult(multi, 3, two, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("スレッド数が 2 (この種目では 3)"), std::string::npos)
      << r.error().message();
}

TEST(VerifyResult, UnknownEventCannotBeChecked) {
  proto::Start st{{"nope-single", "single", "nope"}, 1, kRunNs, 1};
  proto::Result res;
  res.Event = "nope-single";
  auto r = VerifyResult(st, 1, res, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "検証できない: 知らない種目: nope-single");
}

}  // namespace
}  // namespace arena
