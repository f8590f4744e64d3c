// Parsers and readers of /proc and /sys text for the Linux machine facts and
// the Linux telemetry sampler.
#include "platform/linux/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <vector>

namespace procfs {

namespace fs = std::filesystem;

namespace {

// Returns a view into s, so it is only valid while the text behind s lives. An empty or all-blank
// input gives an empty view, so the npos of find_first_not_of never reaches substr.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Calls fn(key, value) for each "key : value" line, key trimmed, value as
// written after the colon; fn returns false to stop. A blank line ends a
// processor's block in cpuinfo: fn sees it as an empty key.
template <class Fn>
void eachField(std::string_view text, Fn fn) {
  // Handles a last line without a newline. A line with no colon gives the whole trimmed line as
  // key and an empty value. For example "cpu MHz\t\t: 2400.000" gives key "cpu MHz" and value "
  // 2400.000", leading space kept.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t colon = line.find(':');
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!fn(key, value)) return;
  }
}

// The whole trimmed text must be a number, so "2400.5" parses but "2400.5 MHz" gives none.
std::optional<double> parseDouble(std::string_view s) {
  s = trim(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Like parseDouble but integral: " 42\n" gives 42, while "", "+42" and "42k" give none.
std::optional<int64_t> parseInt(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The cpuN folders under sysRoot/devices/system/cpu, in numeric order.
std::vector<fs::path> cpuDirs(const std::string& sysRoot) {
  // Only "cpu" plus digits passes, so cpu0 and cpu12 are kept and cpufreq, cpuidle and a bare
  // "cpu" are dropped. If the folder cannot be opened, the result is empty.
  std::vector<std::pair<int64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(sysRoot) / "devices/system/cpu", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    auto n = parseInt(std::string_view(name).substr(3));
    if (!n || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
    found.emplace_back(*n, it->path());
  }
  // Sorting on the parsed number puts cpu2 before cpu10, which plain name order would reverse.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Entries of dir whose names are prefix followed by a number, in numeric order.
std::vector<fs::path> numbered(const fs::path& dir, std::string_view prefix) {
  std::vector<std::pair<int64_t, fs::path>> found;
  std::error_code ec;
  // A directory error ends the walk quietly and returns whatever was collected so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Requires at least one character after the prefix, so a bare "hwmon" is skipped.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    auto n = parseInt(std::string_view(name).substr(prefix.size()));
    if (n) found.emplace_back(*n, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// ASCII-only lowering; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // /proc files report size 0, so read until the end whatever stat says.
  out.clear();
  size_t used = 0;
  bool ok = true;
  for (;;) {
    // Keeps at least 4096 free bytes before each read by doubling. The first pass sizes the buffer
    // to 4096; after a full 4096-byte read it becomes max(8192, 8192) = 8192.
    if (out.size() - used < 4096) out.resize(std::max<size_t>(out.size() * 2, used + 4096));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero means end of file. On a read error the bytes gathered so far stay in out, but the
    // result is false.
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  // Shrinks out to exactly the bytes read, dropping the zeroed slack added by the resizes.
  out.resize(used);
  return ok;
}

std::string ModelName(std::string_view cpuinfo) {
  std::string out;
  bool inBlock = false;
  eachField(cpuinfo, [&](std::string_view key, std::string_view value) {
    // Blank lines before any field keep the scan going. The value is kept as written, so it
    // usually starts with a space.
    if (key.empty()) return !inBlock;  // a blank line after the first block ends it
    inBlock = true;
    if (key != "model name") return true;
    out = std::string(value);
    return false;
  });
  return out;
}

int64_t PhysicalPackages(std::string_view cpuinfo) {
  // Values are trimmed before insertion, so "0" and " 0" count as one package. The transparent
  // comparator accepts the string_view.
  std::set<std::string, std::less<>> ids;
  eachField(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key == "physical id") ids.emplace(trim(value));
    return true;
  });
  return static_cast<int64_t>(ids.size());
}

std::optional<double> AverageMHz(std::string_view cpuinfo) {
  double sum = 0;
  int64_t n = 0;
  eachField(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key == "cpu MHz") {
      auto v = parseDouble(value);
      // Zero, negative and unparsable readings are skipped rather than counted. Readings of 2400
      // and 3600 average to 3000.
      if (v && *v > 0) {
        sum += *v;
        n++;
      }
    }
    return true;
  });
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

sysinfo::MemInfo MemAvailable(std::string_view meminfo) {
  sysinfo::MemInfo out;
  eachField(meminfo, [&](std::string_view key, std::string_view value) {
    if (key != "MemAvailable") return true;
    value = trim(value);
    uint64_t unit = 1;
    // A " kB" suffix means KiB. "8000 kB" becomes 8000 × 1024 = 8192000 bytes, and the division
    // check rejects values whose product would overflow.
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") {
      unit = 1024;
      value = trim(value.substr(0, value.size() - 3));
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty() &&
        v <= UINT64_MAX / unit)
      out = {v * unit, true};
    // Stops at the first MemAvailable line even if it failed to parse, leaving out at its default
    // (not found).
    return false;
  });
  return out;
}

std::optional<CPUTimes> ParseStat(std::string_view stat) {
  size_t nl = stat.find('\n');
  std::string_view line = stat.substr(0, nl);
  // Requires "cpu " with a space, so only the aggregate line matches, never cpu0.
  if (line.size() < 4 || line.substr(0, 4) != "cpu ") return std::nullopt;
  line.remove_prefix(4);
  // user nice system idle iowait irq softirq steal [guest guest_nice]
  uint64_t f[8] = {};
  int n = 0;
  // Takes at most eight values, so guest and guest_nice are never added a second time. Any
  // non-numeric token fails the whole parse.
  while (n < 8) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), f[n]);
    if (ec != std::errc()) return std::nullopt;
    line.remove_prefix(static_cast<size_t>(p - line.data()));
    n++;
  }
  if (n < 4) return std::nullopt;
  CPUTimes t;
  // "cpu 10 0 5 80 5" gives n = 5, Idle = 80 + 5 = 85 and Total = 100.
  t.Idle = f[3] + f[4];
  for (int i = 0; i < n; i++) t.Total += f[i];
  return t;
}

std::optional<double> Load(const CPUTimes& prev, const CPUTimes& cur) {
  if (prev.Total == 0 || prev.Total >= cur.Total) return std::nullopt;
  double dTotal = static_cast<double>(cur.Total - prev.Total);
  // Signed: the kernel's iowait count can step back between two reads.
  double dIdle = static_cast<double>(static_cast<int64_t>(cur.Idle - prev.Idle));
  double x = (1 - dIdle / dTotal) * 100;
  return std::clamp(x, 0.0, 100.0);
}

int64_t SysfsPackages(const std::string& sysRoot) {
  std::set<std::string, std::less<>> ids;
  std::string text;
  for (const auto& dir : cpuDirs(sysRoot)) {
    // A cpu folder without a readable topology file is skipped; it is not counted as a package.
    if (ReadFile((dir / "topology/physical_package_id").string(), text)) {
      auto id = trim(text);
      if (!id.empty()) ids.emplace(id);
    }
  }
  return static_cast<int64_t>(ids.size());
}

std::optional<double> SysfsAverageMHz(const std::string& sysRoot) {
  double sum = 0;
  int64_t n = 0;
  std::string text;
  for (const auto& dir : cpuDirs(sysRoot)) {
    if (!ReadFile((dir / "cpufreq/scaling_cur_freq").string(), text)) continue;
    auto khz = parseInt(text);
    if (khz && *khz > 0) {
      // scaling_cur_freq holds kHz, so 2400000 becomes 2400 MHz.
      sum += static_cast<double>(*khz) / 1000;
      n++;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::string FindCPUTemp(const std::string& sysRoot) {
  // Thermal zones first: the package sensor beats a generic CPU zone.
  std::string best;
  // Rank 3 means "not a candidate". The strict comparison keeps the first zone, in numeric order,
  // of the best rank. For example, acpitz is ignored and a later x86_pkg_temp wins with rank 0.
  int bestRank = 3;
  std::string text;
  for (const auto& zone : numbered(fs::path(sysRoot) / "class/thermal", "thermal_zone")) {
    if (!ReadFile((zone / "type").string(), text)) continue;
    std::string type = lower(trim(text));
    int rank = 3;
    if (type == "x86_pkg_temp") {
      rank = 0;
    } else if (type == "coretemp" || type == "k10temp" || type == "zenpower") {
      rank = 1;
    } else if (type.find("cpu") != std::string::npos) {
      rank = 2;
    }
    if (rank < bestRank) {
      bestRank = rank;
      best = (zone / "temp").string();
    }
  }
  // The hwmon scan runs only when no thermal zone ranked. Here the name is compared as written,
  // without lowering.
  if (!best.empty()) return best;
  // Processor drivers that report through hwmon only; temp1 is the package
  // (coretemp) or control (k10temp) temperature.
  for (const auto& mon : numbered(fs::path(sysRoot) / "class/hwmon", "hwmon")) {
    if (!ReadFile((mon / "name").string(), text)) continue;
    auto name = trim(text);
    if (name == "coretemp" || name == "k10temp" || name == "zenpower") {
      std::error_code ec;
      // The first hwmon in numeric order with a known driver name and a temp1_input file wins.
      if (fs::exists(mon / "temp1_input", ec)) return (mon / "temp1_input").string();
    }
  }
  return "";
}

std::optional<double> ReadTempC(const std::string& path) {
  std::string text;
  // An empty path gives none without touching the file system.
  if (path.empty() || !ReadFile(path, text)) return std::nullopt;
  auto milli = parseInt(text);
  if (!milli) return std::nullopt;
  // "45000\n" gives 45.0 degrees.
  return static_cast<double>(*milli) / 1000;
}

// tempPath_ is declared after sysRoot_, so sysRoot_ already holds the moved string when
// FindCPUTemp runs. Passing the sysRoot parameter instead would pass a moved-from value.
Sampler::Sampler(std::string procRoot, std::string sysRoot)
    : procRoot_(std::move(procRoot)),
      sysRoot_(std::move(sysRoot)),
      tempPath_(FindCPUTemp(sysRoot_)) {}

// Always succeeds, and any part that cannot be read stays empty. prev_ advances only on a parsed
// stat, so the first Read, with prev_ zero, reports no load. buf_ is reused for stat and then
// cpuinfo. The sysfs clock is read only when cpuinfo yields none.
base::Result<telemetry::Reading> Sampler::Read() {
  telemetry::Reading r;
  if (ReadFile(procRoot_ + "/stat", buf_)) {
    if (auto cur = ParseStat(buf_)) {
      r.CPUPct = Load(prev_, *cur);
      prev_ = *cur;
    }
  }
  if (ReadFile(procRoot_ + "/cpuinfo", buf_)) r.ClockMHz = AverageMHz(buf_);
  if (!r.ClockMHz) r.ClockMHz = SysfsAverageMHz(sysRoot_);
  r.TempC = ReadTempC(tempPath_);
  return r;
}

}  // namespace procfs
