/*
 * Turns the mode and --threads value into a positive thread count, or an error.
 */
#include "bench/threads.h"

#include <string>

#include "base/text.h"

namespace bench {

base::Result<int64_t> ResolveThreads(std::string_view mode, int64_t threads, int64_t logical) {
  if (mode == "multi") {
    // With threads=-2 and logical=8 this gives 6, and threads=0 gives 8. threads=-8 gives 0, which
    // is an error.
    int64_t n = threads >= 1 ? threads : threads + logical;
    if (n >= 1) return n;
    return base::Error(
        base::Sprintf("--threads %lld だとスレッド数が1未満になります(論理コア %lld)",
                      static_cast<long long>(threads), static_cast<long long>(logical)));
  }
  if (mode == "single") return int64_t{1};
  return base::Error("--mode は single か multi: " + base::Quote(mode));
}

}  // namespace bench
