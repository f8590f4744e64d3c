// Tests of the Linux /proc and /sys readers on fixture text and on fixture
// trees in a temporary folder.
#include "platform/linux/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Two processors of one package; the second block has another model name
// that must not be taken.
const char* kCpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t:   Intel(R)  Core(TM)\ti7-8700   CPU @ 3.20GHz  \n"
    "physical id\t: 0\n"
    "cpu MHz\t\t: 3000.000\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Other\n"
    "physical id\t: 0\n"
    "cpu MHz\t\t: 4000.500\n"
    "\n";

// ModelName returns the raw text after the colon of the first block's "model name" line, with its
// leading and trailing spaces and inner tabs kept; NormalizeSpace then trims the ends and
// collapses each run to one space.
TEST(Cpuinfo, ModelNameOfFirstProcessor) {
  EXPECT_EQ(procfs::ModelName(kCpuinfo), "   Intel(R)  Core(TM)\ti7-8700   CPU @ 3.20GHz  ");
  EXPECT_EQ(sysinfo::NormalizeSpace(procfs::ModelName(kCpuinfo)),
            "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  // A first processor without a model name gives none, not the second's.
  EXPECT_EQ(procfs::ModelName("processor\t: 0\n\nprocessor\t: 1\nmodel name\t: X\n"), "");
  // A blank line before any key does not end the first block, so X is still found; the value
  // starts right after the colon, hence the leading space.
  EXPECT_EQ(procfs::ModelName("\nprocessor\t: 0\nmodel name\t: X\n"), " X");
  EXPECT_EQ(procfs::ModelName(""), "");
  // Only the first colon separates key from value, so "A: B" survives whole.
  EXPECT_EQ(procfs::ModelName("model name\t: A: B"), " A: B");  // value keeps its own colons
}

TEST(Cpuinfo, PackagesAndClock) {
  // Both processors in kCpuinfo carry physical id 0, so one package is counted.
  EXPECT_EQ(procfs::PhysicalPackages(kCpuinfo), 1);
  // Distinct ids are counted, not lines: 0, 1, 1, 0 gives two packages.
  EXPECT_EQ(procfs::PhysicalPackages(
                "physical id : 0\nphysical id : 1\nphysical id : 1\nphysical id : 0\n"),
            2);
  EXPECT_EQ(procfs::PhysicalPackages("processor : 0\n"), 0);
  ASSERT_TRUE(procfs::AverageMHz(kCpuinfo));
  // The mean of the two cpu MHz lines: (3000.000 + 4000.500) / 2 = 3500.25.
  EXPECT_DOUBLE_EQ(*procfs::AverageMHz(kCpuinfo), 3500.25);
  EXPECT_FALSE(procfs::AverageMHz("processor : 0\n"));
  // Neither this zero reading nor the non-number yields an average.
  EXPECT_FALSE(procfs::AverageMHz("cpu MHz : 0\ncpu MHz : bad\n"));
}

// MemAvailable reads the value in kB and returns it times 1024 in Bytes; a missing line, a
// non-number or a product past 64 bits gives Ok false with Bytes 0.
TEST(Meminfo, MemAvailable) {
  struct Case {
    const char* text;
    uint64_t bytes;
    bool ok;
  } cases[] = {
      {"MemTotal:       32000000 kB\nMemFree:  100 kB\nMemAvailable:   24209096 kB\n",
       24209096ull * 1024, true},
      {"MemAvailable: 0 kB\n", 0, true},
      {"MemTotal:       32000000 kB\nMemFree:  100 kB\n", 0, false},  // kernels before 3.14
      {"MemAvailable: x kB\n", 0, false},
      {"MemAvailable: 18014398509481984 kB\n", 0, false},  // 2^54 KiB overflows 64 bits
      {"", 0, false},
  };
  for (const auto& c : cases) {
    auto m = procfs::MemAvailable(c.text);
    // Streaming the text names the failing case in the report.
    EXPECT_EQ(m.Bytes, c.bytes) << c.text;
    EXPECT_EQ(m.Ok, c.ok) << c.text;
  }
}

// Idle is the idle plus iowait fields; Total sums the first eight fields and leaves out guest and
// guest_nice (100 and 0 here).
TEST(Stat, ParseAndLoad) {
  auto t = procfs::ParseStat("cpu  5664 0 2158 70807 1207 0 70 32 100 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Idle, 70807u + 1207u);
  // 5664 + 2158 + 70807 + 1207 + 70 + 32 = 79938.
  EXPECT_EQ(t->Total, 5664u + 2158 + 70807 + 1207 + 70 + 32);  // guest is inside user
  // With four fields the total is 1 + 2 + 3 + 4 = 10 and idle is the fourth, 4.
  auto old = procfs::ParseStat("cpu 1 2 3 4\n");               // old kernels: four fields
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Idle, 4u);
  EXPECT_EQ(old->Total, 10u);
  // Only the aggregate "cpu" line is accepted; a per-processor line on its own gives nothing.
  EXPECT_FALSE(procfs::ParseStat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(procfs::ParseStat("cpu 1 2 3\n"));
  EXPECT_FALSE(procfs::ParseStat(""));

  // Load is 100 times (1 minus idle delta over total delta), clamped to 0..100, and absent when
  // the total does not grow.
  struct Case {
    procfs::CPUTimes prev, cur;
    std::optional<double> want;
  } cases[] = {
      {{0, 0}, {500, 1000}, std::nullopt},  // first read only primes
      {{1000, 4000}, {1250, 5000}, 75.0},   // idle 250 of 1000
      {{1000, 4000}, {1000, 5000}, 100.0},        {{1000, 4000}, {2000, 5000}, 0.0},
      {{1000, 4000}, {3000, 5000}, 0.0},           // idle beyond total clamps to 0
      {{1000, 4000}, {900, 5000}, 100.0},          // iowait stepping back clamps to 100
      {{1000, 4000}, {1000, 4000}, std::nullopt},  // no time passed
      {{1000, 4000}, {1000, 3000}, std::nullopt},  // went back
  };
  for (const auto& c : cases) {
    auto got = procfs::Load(c.prev, c.cur);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.cur.Idle << " " << c.cur.Total;
    if (got && c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

// A fixture file system under a fresh temporary folder.
class Tree : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so concurrent test processes and tests
  // do not share a tree; remove_all first clears leftovers of an earlier aborted run.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("procfs_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next call reads it.
    std::ofstream(p) << text;
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

TEST_F(Tree, SysfsPackagesAndClock) {
  // An empty tree gives no packages and no clock, not an error.
  EXPECT_EQ(procfs::SysfsPackages(path("sys")), 0);
  EXPECT_FALSE(procfs::SysfsAverageMHz(path("sys")));
  put("sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  put("sys/devices/system/cpu/cpu1/topology/physical_package_id", "1\n");
  // cpu12 repeats package 1, so the distinct count stays 2.
  put("sys/devices/system/cpu/cpu12/topology/physical_package_id", "1\n");
  put("sys/devices/system/cpu/cpufreq/topology/physical_package_id", "7\n");  // not a cpuN folder
  put("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2000000\n");
  put("sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "3000000\n");
  EXPECT_EQ(procfs::SysfsPackages(path("sys")), 2);
  ASSERT_TRUE(procfs::SysfsAverageMHz(path("sys")));
  // Only cpu0 and cpu1 have a frequency: (2000000 + 3000000) / 2 kHz = 2500 MHz.
  EXPECT_DOUBLE_EQ(*procfs::SysfsAverageMHz(path("sys")), 2500);
}

// The expectations below show the preference: an acpitz zone is never taken, a k10temp hwmon is, a
// cpu-thermal zone beats it, and an x86_pkg_temp zone beats that.
TEST_F(Tree, TemperatureSensorChoice) {
  EXPECT_EQ(procfs::FindCPUTemp(path("sys")), "");
  put("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  put("sys/class/thermal/thermal_zone0/temp", "27800\n");
  EXPECT_EQ(procfs::FindCPUTemp(path("sys")), "");  // a board sensor is not the processor
  put("sys/class/hwmon/hwmon0/name", "k10temp\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "61250\n");
  EXPECT_EQ(procfs::FindCPUTemp(path("sys")), path("sys/class/hwmon/hwmon0/temp1_input"));
  put("sys/class/thermal/thermal_zone1/type", "cpu-thermal\n");
  put("sys/class/thermal/thermal_zone1/temp", "45000\n");
  EXPECT_EQ(procfs::FindCPUTemp(path("sys")), path("sys/class/thermal/thermal_zone1/temp"));
  put("sys/class/thermal/thermal_zone10/type", "x86_pkg_temp\n");
  put("sys/class/thermal/thermal_zone10/temp", "52500\n");
  EXPECT_EQ(procfs::FindCPUTemp(path("sys")), path("sys/class/thermal/thermal_zone10/temp"));
  ASSERT_TRUE(procfs::ReadTempC(path("sys/class/thermal/thermal_zone10/temp")));
  // The file holds millidegrees: 52500 / 1000 = 52.5.
  EXPECT_DOUBLE_EQ(*procfs::ReadTempC(path("sys/class/thermal/thermal_zone10/temp")), 52.5);
  put("sys/class/thermal/thermal_zone10/temp", "");
  EXPECT_FALSE(procfs::ReadTempC(path("sys/class/thermal/thermal_zone10/temp")));
  EXPECT_FALSE(procfs::ReadTempC(path("nowhere")));
}

TEST_F(Tree, SamplerReadings) {
  put("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  put("proc/cpuinfo", "processor : 0\ncpu MHz : 3600.000\n\n");
  put("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  put("sys/class/thermal/thermal_zone0/temp", "48000\n");
  procfs::Sampler s(path("proc"), path("sys"));
  EXPECT_EQ(s.Name(), "linux");

  // The first Read only stores the times from stat, so no load yet; clock and temperature come at
  // once.
  auto first = s.Read();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->At, 0);
  EXPECT_FALSE(first->CPUPct);  // the first read primes
  ASSERT_TRUE(first->ClockMHz);
  EXPECT_DOUBLE_EQ(*first->ClockMHz, 3600);
  ASSERT_TRUE(first->TempC);
  EXPECT_DOUBLE_EQ(*first->TempC, 48);

  // 1000 more ticks, 250 of them idle or iowait.
  put("proc/stat", "cpu  500 100 250 900 150 100 0 0 0 0\n");
  // Totals go from 1000 to 2000 and idle plus iowait from 800 to 1050: 100 × (1 − 250/1000) = 75.
  auto second = s.Read();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->CPUPct);
  EXPECT_DOUBLE_EQ(*second->CPUPct, 75);

  // Missing files: no load, clock from cpufreq, no temperature; the
  // previous times survive an unreadable stat.
  fs::remove(root_ / "proc/stat");
  fs::remove(root_ / "proc/cpuinfo");
  fs::remove(root_ / "sys/class/thermal/thermal_zone0/temp");
  put("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1800000\n");
  // With cpuinfo gone the clock falls back to scaling_cur_freq, 1800000 kHz = 1800 MHz.
  auto third = s.Read();
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->CPUPct);
  EXPECT_FALSE(third->TempC);
  ASSERT_TRUE(third->ClockMHz);
  EXPECT_DOUBLE_EQ(*third->ClockMHz, 1800);
  put("proc/stat", "cpu  600 100 250 900 150 100 0 0 0 0\n");
  // Measured against the second read's times (2000, 1050): 100 more ticks and no idle gives 100,
  // which shows the failed third read kept them.
  auto fourth = s.Read();
  ASSERT_TRUE(fourth->CPUPct);
  EXPECT_DOUBLE_EQ(*fourth->CPUPct, 100);
  // Roots that do not exist still give a successful Read, only without a clock.
  EXPECT_FALSE(procfs::Sampler(path("none"), path("none")).Read()->ClockMHz);
}

}  // namespace
