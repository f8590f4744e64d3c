// Machine facts for the greeting and for memory placement. Probes never fail
// towards their callers and log nothing; per-OS files implement them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace sysinfo {

// Processor model name with white space normalised; empty when unknown.
std::string CPUModel();
// Number of processor packages; never below 1.
int64_t Sockets();
// Physical memory available now, in bytes; ok false when the query failed.
struct MemInfo {
  uint64_t Bytes = 0;
  bool Ok = false;
};
MemInfo MemAvailable();
// NUMA node of the calling thread.
int64_t CurrentNode();
// An array of n words placed on the given NUMA node.
base::Result<std::vector<uint64_t>> AllocNode(size_t n, int64_t node);
// Logical processors the process may run on: the affinity mask's count,
// falling back to the system's processor count.
int64_t NumCPU();

// The normalisation of CPUModel: pieces between runs of Unicode white space,
// joined by one blank.
std::string NormalizeSpace(const std::string& s);

}  // namespace sysinfo
