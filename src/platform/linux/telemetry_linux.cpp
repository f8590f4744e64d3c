// The Linux default sampler: processor load from /proc/stat, clock from
// /proc/cpuinfo or cpufreq, temperature from a processor thermal sensor.
#include "platform/linux/procfs.h"
#include "platform/telemetry.h"

namespace telemetry {

std::unique_ptr<Sampler> Default() { return std::make_unique<procfs::Sampler>("/proc", "/sys"); }

}  // namespace telemetry
