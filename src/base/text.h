// Text helpers for log lines: printf-style formatting, padding by characters
// (not bytes) for names that may hold non-ASCII letters, double-quoted text
// with escapes, and the compact duration form (1m0s, 1.5s, 500ms).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same over an argument list, for other printf-style functions.
std::string VSprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there does not start one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, truncated).
size_t Utf8SeqLen(std::string_view s, size_t i);

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// s left-aligned and padded with blanks to width characters, like "%-14s".
std::string PadRight(std::string_view s, size_t width);

// s in double quotes with escapes, like "%q".
std::string Quote(std::string_view s);

// A duration in nanoseconds in compact form: 0s, 500ms, 1.5s, 1m0s, 2h3m4s.
std::string FormatDuration(int64_t ns);

}  // namespace base
