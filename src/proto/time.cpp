// RFC 3339 text for the protocol's instants: formatting with the zone offset
// kept, strict parsing, and the current instant. Used by the codec and the
// host state file.
#include "proto/time.h"

#include <chrono>
#include <cstdio>

#include "base/text.h"

namespace proto {

namespace {

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the zero instant.
constexpr int64_t kZeroUnixSec = -62135596800;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at s[pos]; false when one is missing.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  if (!t.Set) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const int64_t local = t.UnixSec + t.OffsetSec;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(secOfDay / 3600),
                        int(secOfDay / 60 % 60), int(secOfDay % 60));
  std::string out(buf, size_t(n));
  if (t.Nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", int(t.Nsec));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.OffsetSec == 0) {
    out += 'Z';
  } else {
    // Offsets travel in whole minutes; seconds of an odd historical zone are dropped.
    const int32_t minutes = (t.OffsetSec < 0 ? -t.OffsetSec : t.OffsetSec) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSec < 0 ? '-' : '+', int(minutes / 60),
                  int(minutes % 60));
    out += buf;
  }
  return out;
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  // The text may come from the peer: quoted, so it cannot forge log lines.
  auto bad = [&] { return base::Error("invalid RFC 3339 time " + base::Quote(s.substr(0, 64))); };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the nanosecond are dropped.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                           std::chrono::day{unsigned(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  Time t;
  t.UnixSec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.Nsec = nsec;
  t.OffsetSec = offset;
  t.Set = !(t.UnixSec == kZeroUnixSec && nsec == 0);
  if (!t.Set) t = Time{};
  return t;
}

Time NowUTC() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  Time t;
  t.Set = true;
  t.UnixSec = floorDiv(ns, 1000000000);
  t.Nsec = int32_t(ns - t.UnixSec * 1000000000);
  return t;
}

}  // namespace proto
