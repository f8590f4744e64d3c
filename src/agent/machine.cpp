// Preparation of the large workload tables, once per process, before the
// first connection so that building them never overlaps a match.
#include <mutex>

#include "agent/agent.h"
#include "match/catalogue.h"

namespace agent {

void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] { match::PrepareAll(); });
}

}  // namespace agent
