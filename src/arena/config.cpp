// Command line of the arena program and the settings it fills.
#include "arena/config.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "match/catalogue.h"

namespace arena {
namespace {

// Accepts only a whole decimal number of at least min: from_chars stops at the first foreign
// character, so "12x" fails the end check and an empty string fails with an error code.
base::Result<int64_t> parseCount(const std::string& opt, const std::string& v, int64_t min) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < min)
    return base::Error(base::Sprintf("--%s には %lld 以上の整数を: %s", opt.c_str(),
                                     static_cast<long long>(min), base::Quote(v).c_str()));
  return n;
}

base::Result<std::vector<match::Event>> parseEvents(const std::string& list) {
  std::vector<match::Event> out;
  size_t pos = 0;
  // Using <= means an empty list, a trailing comma or ",," produces an empty name, which no event
  // has, so each is rejected; after the last name pos becomes size + 1 and the loop ends.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(pos, comma - pos);
    pos = comma + 1;
    const match::Event* found = nullptr;
    // An event must both be in the catalogue and have a registered workload; the names keep the
    // order given, and a repeat is refused.
    for (const auto& e : match::Events())
      if (e.Name == name) found = &e;
    if (!found || !match::Workload(name).ok())
      return base::Error("--events: 使えない種目: " + base::Quote(name));
    for (const auto& e : out)
      if (e.Name == name) return base::Error("--events: 種目が重複: " + name);
    out.push_back(*found);
  }
  return out;
}

base::Result<void> parseListen(const std::string& v, Config& cfg) {
  std::string host = "127.0.0.1", port = v;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':')
      return base::Error("--listen は ADDR:PORT の形で: " + base::Quote(v));
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else if (size_t colon = v.rfind(':'); colon != std::string::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  // Host names such as "localhost" fail here, because IsLoopback accepts only numeric addresses.
  if (!IsLoopback(host))
    return base::Error("--listen はループバックアドレス (127.0.0.1 や [::1]) だけ: " +
                       base::Quote(v));
  auto n = parseCount("listen", port, 0);
  // Port 0 passes, leaving the choice of a free port to the listener.
  if (!n.ok() || *n > 65535) return base::Error("--listen のポート番号が不正: " + base::Quote(v));
  cfg.Address = host;
  cfg.Port = static_cast<uint16_t>(*n);
  return base::Ok();
}

}  // namespace

// Keeps catalogue order and drops events whose workload lookup fails.
std::vector<match::Event> RegisteredEvents() {
  std::vector<match::Event> out;
  for (const auto& e : match::Events())
    if (match::Workload(e.Name).ok()) out.push_back(e);
  return out;
}

base::Result<int64_t> ParseDuration(const std::string& text) {
  static const struct {
    const char* unit;
    double ns;
  } units[] = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
               {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  const auto bad = [&] { return base::Error("時間の書き方が不正: " + base::Quote(text)); };
  if (text.empty()) return bad();
  // A bare "0" is the one number allowed without a unit.
  if (text == "0") return int64_t{0};
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) i++;
    if (i == start) return bad();
    double num = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, num);
    if (ec != std::errc() || end != text.data() + i) return bad();
    size_t ustart = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9') && text[i] != '.') i++;
    const std::string unit = text.substr(ustart, i - ustart);
    double scale = 0;
    for (const auto& u : units)
      if (unit == u.unit) scale = u.ns;
    // A scale of 0 means no unit matched, since no unit in the table is worth 0 ns.
    if (scale == 0) return bad();
    total += num * scale;
  }
  // Stays under the int64 maximum of about 9.22e18 before the conversion; the negated comparison
  // also rejects a NaN.
  if (!(total < 9.2e18)) return bad();
  return static_cast<int64_t>(std::llround(total));
}

bool IsLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

base::Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  a.Cfg.Events = RegisteredEvents();
  for (size_t i = 0; i < argv.size(); i++) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return base::Error("余分な引数: " + base::Quote(arg));
    // Strips one or two dashes, so "-runs" and "--runs" are the same option; a lone "-" has
    // already been refused as an extra argument.
    arg.erase(0, arg[1] == '-' ? 2 : 1);
    // Help returns at once and the arguments after it are not checked.
    if (arg == "h" || arg == "help") {
      a.Help = true;
      return a;
    }
    std::string name = arg, value;
    bool joined = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      joined = true;
    }
    static const char* known[] = {"listen", "events", "duration", "runs", "record", "matches"};
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    if (!isKnown) return base::Error("知らないオプション: -" + name);
    // The next argument is taken as the value even if it starts with a dash: "--runs -1" reads
    // "-1", which parseCount then rejects.
    if (!joined) {
      if (i + 1 >= argv.size()) return base::Error("オプションに値が必要: -" + name);
      value = argv[++i];
    }
    Config& c = a.Cfg;
    if (name == "listen") {
      if (auto r = parseListen(value, c); !r.ok()) return r.error();
    } else if (name == "events") {
      auto ev = parseEvents(value);
      if (!ev.ok()) return ev.error();
      c.Events = std::move(*ev);
      a.EventsGiven = true;
    } else if (name == "duration") {
      auto d = ParseDuration(value);
      if (!d.ok()) return base::Wrap("--duration: ", d.error());
      // "0" parses to 0 and is refused here; a repeated option simply overrides the earlier one.
      if (*d <= 0) return base::Error("--duration は 0 より長く: " + base::Quote(value));
      c.Duration = *d;
    } else if (name == "runs") {
      auto n = parseCount(name, value, 1);
      if (!n.ok()) return n.error();
      c.Runs = *n;
    } else if (name == "record") {
      if (value.empty()) return base::Error("--record にフォルダを");
      c.RecordDir = value;
    } else if (name == "matches") {
      auto n = parseCount(name, value, 0);
      if (!n.ok()) return n.error();
      c.Matches = *n;
    }
  }
  // parseEvents either fails or returns at least one event, so this triggers only when the default
  // list from RegisteredEvents is empty.
  if (a.Cfg.Events.empty()) return base::Error("登録済みの種目がない");
  return a;
}

std::string Usage() {
  std::string events;
  // The message limit is shown in MiB by shifting right by 20: 64 << 20 bytes prints as 64.
  for (const auto& e : RegisteredEvents()) events += (events.empty() ? "" : ",") + e.Name;
  return base::Sprintf(
      "使い方: quorlin-arena [オプション]\n"
      "ループバック上で対戦サーバーを開き、接続してきたエージェントを先着順に二人ずつ対戦させる。\n"
      "エージェントは --server ws://127.0.0.1:%d/agent で接続する。\n"
      "  --listen ADDR:PORT  待ち受け先 (ループバックのみ; 既定 127.0.0.1:%d; ポート 0 "
      "は空きポート)\n"
      "  --events LIST       種目をカンマ区切りで (既定: 登録済みの全種目 %s)\n"
      "  --duration D        1回の計測時間 (既定 2s; 例 500ms, 1.5s)\n"
      "  --runs N            種目ごとの回数 (既定 1)\n"
      "  --record DIR        終わった対戦を 1 試合 1 ファイルの JSON で記録するフォルダ\n"
      "  --matches N         N 試合終えたら終了する (既定 0: 終了しない)\n"
      "  -h, --help          この説明\n"
      "受け付けるメッセージは 1 通 %zu MiB まで。\n",
      kDefaultPort, kDefaultPort, events.c_str(), kMaxMessageBytes >> 20);
}

}  // namespace arena
