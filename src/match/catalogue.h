// The event catalogue: the eight events a match can hold, each naming a mode
// and a workload kind; lookups of events to workloads; the version text.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bench/workload.h"
#include "match/records.h"

namespace match {

// The catalogue, in its fixed order.
const std::array<Event, 8>& Events();

// The workload of the event called name (exact match), or
// "知らない種目: <name>".
base::Result<const bench::Workload*> Workload(std::string_view name);

// "prime-multi=prime/v1,memlat-single=memlat/v2,..." with "?" for an event
// whose workload is not registered.
std::string BenchVersion();

// Prepares every catalogued workload that offers preparation, in order.
void PrepareAll();

}  // namespace match
