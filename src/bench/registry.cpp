// The registry as one explicit list: kind -> workload object, built once.
// Workloads of later steps join the list as they are built.
#include "bench/registry.h"

#include <map>
#include <memory>
#include <string>

#include "workloads/compress.h"
#include "workloads/hash.h"
#include "workloads/prime.h"
#include "workloads/web.h"

namespace bench {
namespace {

using Registry = std::map<std::string, std::unique_ptr<Workload>, std::less<>>;

const Registry& registry() {
  static const Registry r = [] {
    Registry m;
    // Only the prime workload computes anything here: its base primes.
    m.emplace("prime", workloads::NewPrimeWorkload(10000000000ULL, 10000000000ULL, 1 << 20, 8));
    m.emplace("compress", std::make_unique<workloads::CompressWorkload>());
    m.emplace("hash", std::make_unique<workloads::HashWorkload>());
    m.emplace("web", std::make_unique<workloads::WebWorkload>());
    return m;
  }();
  return r;
}

}  // namespace

const Workload* WorkloadByKind(std::string_view kind) {
  const auto& r = registry();
  auto it = r.find(kind);
  return it == r.end() ? nullptr : it->second.get();
}

}  // namespace bench
