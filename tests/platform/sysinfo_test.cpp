// Tests of the portable machine facts, the build information and the live
// probes of this machine (which must answer neutrally, never fail).
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <numaif.h>
#include <sched.h>

#include <regex>
#include <thread>

#include "platform/telemetry.h"
#include "platform/version.h"

namespace {

// NormalizeSpace decodes UTF-8, treats ASCII and Unicode white space alike, trims the ends and
// joins words with one ASCII space; bytes that do not decode stay as word characters.
TEST(NormalizeSpace, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Intel(R)   Core(TM) i7  ", "Intel(R) Core(TM) i7"},
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"a\tb\nc\rd\fe\vf", "a b c d e f"},
      {"A\xC2\xA0"
       "B",
       "A B"},  // U+00A0 no-break space
      {"A\xC2\x85"
       "B",
       "A B"},  // U+0085 next line
      {"A\xE1\x9A\x80"
       "B",
       "A B"},  // U+1680
      {"A\xE2\x80\x80\xE2\x80\x8A"
       "B",
       "A B"},  // U+2000, U+200A
      {"A\xE2\x80\x8B"
       "B",
       "A\xE2\x80\x8B"
       "B"},  // U+200B zero width space is not white space
      {"A\xE2\x80\xA8\xE2\x80\xA9"
       "B",
       "A B"},  // U+2028, U+2029
      {"A\xE2\x80\xAF"
       "B\xE2\x81\x9F"
       "C\xE3\x80\x80"
       "D",
       "A B C D"},  // U+202F, U+205F, U+3000
      {"\xE3\x80\x80Ryzen\xE3\x80\x80", "Ryzen"},
      {"caf\xC3\xA9  9", "caf\xC3\xA9 9"},  // other letters stay
      {"A \xFF  B", "A \xFF B"},            // an invalid byte is a word
      {"A\xC2"
       " B",
       "A\xC2 B"},  // truncated sequence kept
  };
  for (const auto& c : cases) EXPECT_EQ(sysinfo::NormalizeSpace(c.in), c.want) << c.in;
}

// ShortRev keeps the first seven characters, adds "+dirty" only when modified is exactly "true",
// and gives "dev" for an empty revision.
TEST(Version, ShortRev) {
  struct Case {
    const char* rev;
    const char* modified;
    const char* want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", "false", "0123456"},
      {"0123456789abcdef0123456789abcdef01234567", "", "0123456"},
      {"0123456789abcdef0123456789abcdef01234567", "true", "0123456+dirty"},
      {"0123456789abcdef0123456789abcdef01234567", "TRUE", "0123456"},
      {"0123456789abcdef0123456789abcdef01234567", "yes", "0123456"},
      {"abcde", "false", "abcde"},
      {"abcde", "true", "abcde+dirty"},
      {"", "true", "dev"},
      {"", "", "dev"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version::ShortRev(c.rev, c.modified), c.want) << c.rev << " " << c.modified;
  // The stamped revision has one of the shapes above.
  EXPECT_TRUE(std::regex_match(version::Rev(), std::regex("dev|[0-9a-f]{7}(\\+dirty)?")))
      << version::Rev();
}

TEST(Version, Toolchain) {
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_TRUE(std::regex_match(version::Toolchain(), std::regex("gcc[0-9]+(\\.[0-9]+)+")))
      << version::Toolchain();
  // rfind with position 0 succeeds only at the start, so this checks that the string begins with
  // "gcc" and the compiler's major version.
  EXPECT_EQ(version::Toolchain().rfind("gcc" + std::to_string(__GNUC__) + ".", 0), 0u);
#else
  EXPECT_TRUE(std::regex_match(version::Toolchain(), std::regex("[a-z]+[0-9]+(\\.[0-9]+)+")));
#endif
}

TEST(Probes, ThisMachine) {
  // The reported model must already be in normalized form.
  EXPECT_EQ(sysinfo::CPUModel(), sysinfo::NormalizeSpace(sysinfo::CPUModel()));
  EXPECT_GE(sysinfo::Sockets(), 1);
  auto mem = sysinfo::MemAvailable();
  EXPECT_TRUE(mem.Ok);
  EXPECT_GT(mem.Bytes, 0u);
  int64_t n = sysinfo::NumCPU();
  EXPECT_GE(n, 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // NumCPU counts the processors in this process's affinity mask, not every processor of the
  // machine.
  EXPECT_EQ(n, CPU_COUNT(&set));
  EXPECT_GE(sysinfo::CurrentNode(), 0);
}

// The pinning runs on its own thread so the main test thread keeps its full mask.
TEST(Probes, NumCPUFollowsAffinity) {
  // A thread pinned to one processor sees one usable processor.
  std::thread t([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pinning to the processor the thread is already on avoids a migration; sched_setaffinity with
    // pid 0 affects only the calling thread.
    CPU_SET(static_cast<int>(sched_getcpu()), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(sysinfo::NumCPU(), 1);
  });
  t.join();
}

TEST(AllocNode, PlacesOnTheNode) {
  auto bad = sysinfo::AllocNode(16, -1);
  EXPECT_FALSE(bad.ok());
  // A negative node and a node number far past any machine both fail.
  EXPECT_FALSE(sysinfo::AllocNode(16, 1 << 20).ok());

  int64_t node = sysinfo::CurrentNode();
  auto arr = sysinfo::AllocNode(100000, node);
  if (!arr.ok()) GTEST_SKIP() << "no NUMA placement here: " << arr.error().message();
  ASSERT_EQ(arr->size(), 100000u);
  // New memory is zero-filled; writing every element also touches each page so it is actually
  // placed.
  for (uint64_t w : *arr) ASSERT_EQ(w, 0u);
  for (size_t i = 0; i < arr->size(); i++) (*arr)[i] = i;
  int where = -1;
  // With MPOL_F_NODE | MPOL_F_ADDR get_mempolicy reports the node holding the page at that
  // address, here the last element.
  ASSERT_EQ(get_mempolicy(&where, nullptr, 0, arr->data() + 99999, MPOL_F_NODE | MPOL_F_ADDR), 0);
  EXPECT_EQ(where, node);

  sysinfo::NodeArray moved = std::move(*arr);
  EXPECT_EQ(moved.size(), 100000u);
  EXPECT_EQ(moved[99999], 99999u);
  // Moving leaves the source without a buffer, so only one array frees it.
  EXPECT_EQ(arr->data(), nullptr);
  moved = sysinfo::NodeArray();  // frees through libnuma
  EXPECT_TRUE(moved.empty());

  // A zero-length request succeeds with an empty array.
  auto none = sysinfo::AllocNode(0, node);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Telemetry, DefaultSampler) {
  auto s = telemetry::Default();
  EXPECT_EQ(s->Name(), "linux");
  auto first = s->Read();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->CPUPct);
  uint64_t spin = 0;
  for (int i = 0; i < 20000000; i++)
    spin = spin * 31 + static_cast<uint64_t>(i);  // let some ticks pass
  // Using the result keeps the spin loop from being discarded, so processor time really passes.
  EXPECT_NE(spin, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto second = s->Read();
  ASSERT_TRUE(second.ok());
  // CPUPct may still be absent if the counters did not advance between the reads.
  if (second->CPUPct) {
    EXPECT_GE(*second->CPUPct, 0);
    EXPECT_LE(*second->CPUPct, 100);
  }
}

}  // namespace
