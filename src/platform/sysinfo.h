// Machine facts for the greeting and for memory placement. Probes never fail
// towards their callers and log nothing; per-OS files (platform/linux/,
// platform/windows/) implement the system parts declared at the bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sysinfo {

// Words placed on one NUMA node. Owns its memory and hands it back to the
// allocator that placed it; move-only.
class NodeArray {
 public:
  // Releases p, which holds n words.
  using Release = void (*)(uint64_t* p, size_t n);

  NodeArray() = default;
  NodeArray(uint64_t* p, size_t n, Release release) : p_(p), n_(n), release_(release) {}
  NodeArray(NodeArray&& o) noexcept : p_(o.p_), n_(o.n_), release_(o.release_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  NodeArray& operator=(NodeArray&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      n_ = o.n_;
      release_ = o.release_;
      o.p_ = nullptr;
      o.n_ = 0;
    }
    return *this;
  }
  NodeArray(const NodeArray&) = delete;
  NodeArray& operator=(const NodeArray&) = delete;
  ~NodeArray() { reset(); }

  uint64_t* data() { return p_; }
  const uint64_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  uint64_t& operator[](size_t i) { return p_[i]; }
  const uint64_t& operator[](size_t i) const { return p_[i]; }
  uint64_t* begin() { return p_; }
  uint64_t* end() { return p_ + n_; }

 private:
  void reset() {
    if (p_ != nullptr && release_ != nullptr) release_(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }

  uint64_t* p_ = nullptr;
  size_t n_ = 0;
  Release release_ = nullptr;
};

// Processor model name with white space normalised; empty when unknown.
std::string CPUModel();
// Number of processor packages; never below 1.
int64_t Sockets();
// Physical memory available now, in bytes; Ok false when the query failed.
struct MemInfo {
  uint64_t Bytes = 0;
  bool Ok = false;
};
MemInfo MemAvailable();
// NUMA node of the calling thread; 0 when the system has no NUMA support.
int64_t CurrentNode();
// An array of n words placed on the given NUMA node (contents zero). Fails
// where the platform cannot place memory or the node is not usable.
base::Result<NodeArray> AllocNode(size_t n, int64_t node);
// Logical processors the process may run on: the affinity mask's count,
// falling back to the system's processor count; at least 1.
int64_t NumCPU();

// The normalisation of CPUModel: pieces between runs of Unicode white space,
// joined by one blank. Invalid UTF-8 bytes are kept as they are.
std::string NormalizeSpace(std::string_view s);

// System parts behind the operations above, one set per platform. They may
// return raw answers (unnormalised text, a count of 0); the portable layer
// makes them neutral.
std::string cpuModel();
int64_t sockets();
MemInfo memAvailable();
base::Result<NodeArray> allocNode(size_t n, int64_t node);

}  // namespace sysinfo
