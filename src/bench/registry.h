// The registry: one workload object per kind, built once on first use.
#pragma once

#include <string_view>

#include "bench/workload.h"

namespace bench {

// The registry's workload for kind, or null when there is none.
const Workload* WorkloadByKind(std::string_view kind);

}  // namespace bench
