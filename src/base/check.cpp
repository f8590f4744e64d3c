/*
 * Prints the message and source location to stderr, flushes it, then aborts.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base {
void Fatal(const char* message, const char* file, int line) {
  std::fprintf(stderr, "fatal: %s (%s:%d)\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}
}  // namespace base
