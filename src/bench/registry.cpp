// The registry as one explicit list: kind -> workload object, built once.
// Workloads of later steps join the list as they are built.
#include "bench/registry.h"

#include <map>
#include <memory>
#include <string>

#include "workloads/hash.h"

namespace bench {
namespace {

using Registry = std::map<std::string, std::unique_ptr<Workload>, std::less<>>;

const Registry& registry() {
  static const Registry r = [] {
    Registry m;
    m.emplace("hash", std::make_unique<workloads::HashWorkload>());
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
