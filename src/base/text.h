// Text helpers for log lines: printf-style formatting, padding by characters
// (not bytes) for names that may hold non-ASCII letters, double-quoted text
// with escapes, and the compact duration form (1m0s, 1.5s, 500ms).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// s left-aligned and padded with blanks to width characters, like "%-14s".
std::string PadRight(std::string_view s, size_t width);

// s in double quotes with escapes, like "%q".
std::string Quote(std::string_view s);

// A duration in nanoseconds in compact form: 0s, 500ms, 1.5s, 1m0s, 2h3m4s.
std::string FormatDuration(int64_t ns);

}  // namespace base
