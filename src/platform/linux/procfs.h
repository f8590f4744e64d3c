// Readers of the Linux /proc and /sys files behind sysinfo and telemetry:
// pure parsers over file text, and thin readers that take the file system's
// root so tests can point them at a fixture tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sysinfo.h"
#include "platform/telemetry.h"

namespace procfs {

// Whole-file read; false when the file cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out);

// /proc/cpuinfo: the "model name" of the first processor, as written (not
// normalised); empty when the first processor has none.
std::string ModelName(std::string_view cpuinfo);
// /proc/cpuinfo: number of distinct "physical id" values; 0 when none.
int64_t PhysicalPackages(std::string_view cpuinfo);
// /proc/cpuinfo: average of the positive "cpu MHz" values.
std::optional<double> AverageMHz(std::string_view cpuinfo);

// /proc/meminfo: MemAvailable in bytes.
sysinfo::MemInfo MemAvailable(std::string_view meminfo);

// Processor times of the "cpu" line of /proc/stat, in clock ticks. Idle
// counts idle and iowait; total counts every state once (guest time is
// already part of user time).
struct CPUTimes {
  uint64_t Idle = 0;
  uint64_t Total = 0;
};
std::optional<CPUTimes> ParseStat(std::string_view stat);
// Load in percent over the interval from prev to cur; none when prev is the
// zero value (nothing to compare yet) or the total did not advance.
std::optional<double> Load(const CPUTimes& prev, const CPUTimes& cur);

// sysRoot/devices/system/cpu/cpu*/topology/physical_package_id: number of
// distinct values; 0 when none can be read.
int64_t SysfsPackages(const std::string& sysRoot);
// sysRoot/devices/system/cpu/cpu*/cpufreq/scaling_cur_freq: average in MHz.
std::optional<double> SysfsAverageMHz(const std::string& sysRoot);
// The temperature file (millidegrees Celsius) of the processor package:
// a thermal zone of a CPU-like type, else a known CPU hwmon driver's first
// sensor; empty when none exists.
std::string FindCPUTemp(const std::string& sysRoot);
// A millidegree file's value in degrees Celsius.
std::optional<double> ReadTempC(const std::string& path);

// The Linux sampler over a /proc and a /sys root. The load is the average
// since the previous Read, so the first Read has none.
class Sampler final : public telemetry::Sampler {
 public:
  Sampler(std::string procRoot, std::string sysRoot);
  std::string Name() const override { return "linux"; }
  base::Result<telemetry::Reading> Read() override;

 private:
  std::string procRoot_;
  std::string sysRoot_;
  std::string tempPath_;  // chosen once; empty when there is no sensor
  CPUTimes prev_;
  std::string buf_;  // reused file buffer
};

}  // namespace procfs
