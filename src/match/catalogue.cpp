/*
 * Maps event names to registered workloads through a fixed eight-entry table. Workload scans
 * Events in table order and returns the first entry whose name matches exactly and whose kind is
 * registered. BenchVersion and PrepareAll walk the same table through that lookup, so their output
 * and preparation follow table order.
 */
#include "match/catalogue.h"

#include "base/text.h"
#include "bench/registry.h"

namespace match {

const std::array<Event, 8>& Events() {
  static const std::array<Event, 8> events = {{
      {"prime-multi", "multi", "prime"},
      {"memlat-single", "single", "memlat"},
      {"compress-multi", "multi", "compress"},
      {"hash-single", "single", "hash"},
      {"web-multi", "multi", "web"},
      {"prime-single", "single", "prime"},
      {"bigmem-multi", "multi", "bigmem"},
      {"membw-multi", "multi", "membw"},
  }};
  return events;
}

base::Result<const bench::Workload*> Workload(std::string_view name) {
  for (const auto& e : Events()) {
    if (e.Name != name) continue;
    if (const bench::Workload* w = bench::WorkloadByKind(e.Kind)) return w;
  }
  return base::Error(
      base::Sprintf("知らない種目: %.*s", static_cast<int>(name.size()), name.data()));
}

std::string BenchVersion() {
  std::string out;
  for (const auto& e : Events()) {
    if (!out.empty()) out += ',';
    out += e.Name;
    out += '=';
    auto w = Workload(e.Name);
    // An event whose kind is unregistered gets the lookup error, shown here as "?".
    out += w.ok() ? (*w)->Name() : "?";
  }
  return out;
}

void PrepareAll() {
  for (const auto& e : Events()) {
    auto w = Workload(e.Name);
    if (!w.ok()) continue;
    if (auto* p = dynamic_cast<const bench::Preparer*>(*w)) p->Prepare();
  }
}

}  // namespace match
