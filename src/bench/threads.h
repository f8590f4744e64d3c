// Thread count of an event's mode: "multi" uses the --threads value (0 = all
// logical processors, negative = that many fewer), "single" uses 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace bench {

base::Result<int64_t> ResolveThreads(std::string_view mode, int64_t threads, int64_t logical);

}  // namespace bench
