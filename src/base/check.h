// QCHECK stops the process with a fixed message when an internal invariant is
// broken. Unlike assert it stays active in release builds.
#pragma once

namespace base {
[[noreturn]] void Fatal(const char* message, const char* file, int line);
}

#define QCHECK(cond, message)                                  \
  do {                                                         \
    if (!(cond)) ::base::Fatal((message), __FILE__, __LINE__); \
  } while (0)
