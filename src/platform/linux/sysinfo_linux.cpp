// Linux machine facts: /proc and /sys for the processor and memory, the
// affinity mask for usable processors, libnuma (when built with it) for
// node placement.
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/linux/procfs.h"
#include "platform/sysinfo.h"

#if QUORLIN_HAVE_NUMA
#include <numa.h>

// libnuma reports its own failures on standard error unless the program
// supplies these hooks; probes must stay silent, and every failure they
// could report is returned to the caller instead.
extern "C" void numa_error(char* where) {}
extern "C" void numa_warn(int number, char* where, ...) {}
#endif

namespace sysinfo {

std::string cpuModel() {
  std::string text;
  if (!procfs::ReadFile("/proc/cpuinfo", text)) return "";
  return procfs::ModelName(text);
}

int64_t sockets() {
  std::string text;
  if (procfs::ReadFile("/proc/cpuinfo", text)) {
    int64_t n = procfs::PhysicalPackages(text);
    if (n > 0) return n;
  }
  return procfs::SysfsPackages("/sys");
}

MemInfo memAvailable() {
  std::string text;
  if (!procfs::ReadFile("/proc/meminfo", text)) return {};
  return procfs::MemAvailable(text);
}

int64_t NumCPU() {
  // The mask may be wider than cpu_set_t on large machines: grow until the
  // kernel accepts it.
  for (int ncpu = 1024; ncpu <= (1 << 22); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int err = errno;
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return count;
      break;
    }
    if (err != EINVAL) break;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n;
}

#if QUORLIN_HAVE_NUMA

int64_t CurrentNode() {
  if (numa_available() < 0) return 0;
  int cpu = sched_getcpu();
  if (cpu < 0) return 0;
  int node = numa_node_of_cpu(cpu);
  return node < 0 ? 0 : node;
}

base::Result<NodeArray> allocNode(size_t n, int64_t node) {
  if (numa_available() < 0) return base::Error("NUMA placement is not available on this system");
  if (node < 0 || node > numa_max_node() || numa_all_nodes_ptr == nullptr ||
      !numa_bitmask_isbitset(numa_all_nodes_ptr, static_cast<unsigned>(node)))
    return base::Error(
        base::Sprintf("NUMA node %lld is not available", static_cast<long long>(node)));
  if (n == 0) return NodeArray();
  if (n > SIZE_MAX / sizeof(uint64_t))
    return base::Error(base::Sprintf("NUMA allocation of %zu words is too large", n));
  // Whole pages from mmap, bound to the node: each page is placed there at
  // its first touch, and arrives zeroed.
  void* p = numa_alloc_onnode(n * sizeof(uint64_t), static_cast<int>(node));
  if (p == nullptr)
    return base::Error(base::Sprintf("NUMA allocation of %zu bytes on node %lld failed",
                                     n * sizeof(uint64_t), static_cast<long long>(node)));
  return NodeArray(static_cast<uint64_t*>(p), n,
                   [](uint64_t* q, size_t words) { numa_free(q, words * sizeof(uint64_t)); });
}

#else

int64_t CurrentNode() { return 0; }

base::Result<NodeArray> allocNode(size_t n, int64_t node) {
  return base::Error("NUMA placement is not supported: built without libnuma");
}

#endif

}  // namespace sysinfo
