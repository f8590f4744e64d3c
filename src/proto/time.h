// Wall-clock instants as the protocol carries them: RFC 3339 text with the
// zone offset kept, and a zero value meaning "no time set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace proto {

struct Time {
  bool Set = false;       // false: the zero time
  int64_t UnixSec = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t Nsec = 0;       // 0 to 999999999
  int32_t OffsetSec = 0;  // zone offset east of UTC, in seconds
  bool IsZero() const { return !Set; }
};

// "2026-11-04T15:43:23.5+09:00"; the zero time as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);
base::Result<Time> ParseRFC3339(std::string_view s);
// The current instant in UTC.
Time NowUTC();

}  // namespace proto
