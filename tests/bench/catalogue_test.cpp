// The catalogue, the registry lookups and thread resolution.
#include "match/catalogue.h"

#include <gtest/gtest.h>

#include "bench/registry.h"
#include "bench/threads.h"

namespace {

// Lookup needs the exact event name. Changed case, the empty name and a bare workload kind all
// fail with the same message prefix followed by the name given. A found event gives the same
// workload pointer the registry returns for its kind.
TEST(Catalogue, LookupIsExactAndNamesTheEvent) {
  auto w = match::Workload("hash-single");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Name(), "hash/v1");
  EXPECT_EQ(*w, bench::WorkloadByKind("hash"));
  for (const char* name : {"Hash-single", "", "hash", "nope"}) {
    auto bad = match::Workload(name);
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().message(), std::string("知らない種目: ") + name);
  }
}

TEST(Catalogue, BenchVersionListsEveryEventInOrder) {
  std::string v = match::BenchVersion();
  // Every event appears once, in catalogue order, each with a version or "?".
  size_t pos = 0;
  for (const auto& e : match::Events()) {
    // Searching from just past the previous match means an event placed before an earlier
    // catalogue entry is not found, so this loop enforces catalogue order as well as presence.
    size_t at = v.find(e.Name + "=", pos);
    ASSERT_NE(at, std::string::npos) << e.Name;
    pos = at + 1;
    auto w = match::Workload(e.Name);
    // An event with no registered workload is expected to appear as "name=?".
    std::string want = e.Name + "=" + (w.ok() ? (*w)->Name() : "?");
    EXPECT_EQ(v.compare(at, want.size(), want), 0) << v;
  }
  EXPECT_NE(v.find("hash-single=hash/v1"), std::string::npos);
  // The list has no trailing separator after its last entry.
  EXPECT_NE(v.back(), ',');
}

// In multi mode, zero or a negative count is taken relative to the logical cores: 0 gives 8 and -2
// gives 6. Anything leaving fewer than one thread is an error, as with -8 and -9. Single mode
// resolves to 1 for both -100 and 16. The mode must be exactly "single" or "multi", case included.
TEST(ResolveThreads, Table) {
  struct Case {
    const char* mode;
    int64_t threads, logical;
    int64_t want;  // 0: error
    const char* err;
  } cases[] = {
      {"multi", 0, 8, 8, nullptr},
      {"multi", -2, 8, 6, nullptr},
      {"multi", 3, 8, 3, nullptr},
      {"multi", 12, 8, 12, nullptr},
      {"multi", -8, 8, 0, "--threads -8 だとスレッド数が1未満になります(論理コア 8)"},
      {"multi", -9, 8, 0, "--threads -9 だとスレッド数が1未満になります(論理コア 8)"},
      {"single", -100, 8, 1, nullptr},
      {"single", 16, 8, 1, nullptr},
      {"Multi", 4, 8, 0, "--mode は single か multi: \"Multi\""},
      {"", 4, 8, 0, "--mode は single か multi: \"\""},
  };
  for (const auto& c : cases) {
    auto r = bench::ResolveThreads(c.mode, c.threads, c.logical);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.mode << c.threads;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.mode << c.threads;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace

namespace {

TEST(Catalogue, PrimeEventsShareOneWorkload) {
  auto a = match::Workload("prime-single");
  auto b = match::Workload("prime-multi");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both prime events resolve to the same workload pointer, so they share one version name.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Name(), "prime/v1");
}

TEST(Catalogue, RegisteredWorkloadVersions) {
  std::string v = match::BenchVersion();
  for (const char* piece : {"prime-multi=prime/v1", "compress-multi=compress/v1",
                            "hash-single=hash/v1", "web-multi=web/v1", "prime-single=prime/v1"})
    EXPECT_NE(v.find(piece), std::string::npos) << piece << " in " << v;
}

}  // namespace
