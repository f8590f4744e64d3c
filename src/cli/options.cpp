// Option table and parser of the agent's command line: one or two dashes,
// "=value" or the next argument, bare booleans, parsing ends at the first
// non-option or after "--".
#include "cli/options.h"

#include <charconv>
#include <string_view>

#include "base/text.h"

namespace cli {

namespace {

// The kind of value an option takes, which decides which member pointer of Flag is used.
enum class Type { String, Int, Bool };

// One registered option. Exactly one member pointer is set, matching type.
struct Flag {
  const char* name;
  Type type;
  const char* help;
  // Member pointers into Options. ParseArgs writes through the one matching type, and Usage reads
  // the defaults through it.
  std::string Options::*str = nullptr;
  int64_t Options::*num = nullptr;
  bool Options::*flag = nullptr;
};

// In registration order, which is also the order of the usage listing.
const Flag kFlags[] = {
    {"server", Type::String, "対戦サーバーのURL", &Options::Server},
    {"name", Type::String, "公開する表示名(本名などは避けてください。省略時 anonymous)",
     &Options::Name},
    {"machine", Type::String,
     "公開するデバイス名(省略時または\"-\"で名なし。ホスト名は自動送信しません)",
     &Options::Machine},
    {"threads", Type::Int, "multi種目のスレッド数。0=全論理コア、負数=全論理コアから引く", nullptr,
     &Options::Threads},
    {"loop", Type::Bool, "1戦で終わらず待ち続ける。切れたらつなぎ直す(5秒〜最大1分おき)", nullptr,
     nullptr, &Options::Loop},
    {"host", Type::Bool,
     "常設対戦: 実際の参加者の相手を自動で務め、試合後は待機する(--loop "
     "を含む)。単独ではベンチを回さない",
     nullptr, nullptr, &Options::Host},
    {"live-only", Type::Bool,
     "常設対戦(リアル対戦のみ)。--host と同じ。ゴースト戦なしで自動連戦する", nullptr, nullptr,
     &Options::Host},
    {"ranked", Type::Bool,
     "--host と一緒に: "
     "ランク戦(リアル対戦のみ)の常設にする(既定はアンランク・リアル対戦のみの常設)",
     nullptr, nullptr, &Options::Ranked},
    {"host-state", Type::String,
     "常設対戦の開始日時を保持するファイル(省略時はユーザー設定フォルダ)", &Options::HostState},
    {"log", Type::String, "ログの書き出し先(省略時は標準エラー)", &Options::Log},
};

// Linear exact-match scan. Both "host" and "live-only" lead to the same Host field.
const Flag* lookup(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

// Only these twelve spellings are accepted. Anything else, such as "yes", fails and leaves out
// unchanged.
bool parseBool(std::string_view s, bool& out) {
  if (s == "true" || s == "TRUE" || s == "True" || s == "t" || s == "T" || s == "1") {
    out = true;
    return true;
  }
  if (s == "false" || s == "FALSE" || s == "False" || s == "f" || s == "F" || s == "0") {
    out = false;
    return true;
  }
  return false;
}

// Decimal with an optional sign, within the signed 64-bit range.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars rejects a leading '+', so it is stripped here. "+" alone and "+-5" fail, while "-5"
  // reaches from_chars.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return false;
  // Overflow such as "9223372036854775808" sets ec, and trailing text such as "12x" leaves p
  // short. Both fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Every complaint carries the full usage listing and gives exit status 2.
Parsed bad(std::string complaint) {
  Parsed p;
  p.kind = Parsed::Kind::Bad;
  p.text = complaint + "\n" + Usage();
  return p;
}

}  // namespace

std::string Usage() {
  // Defaults come from a default-constructed Options. Only non-empty strings, non-zero numbers and
  // true flags are shown, so "server" and "name" show one and "threads" does not.
  const Options defaults;
  std::string out = "使い方: quorlin-agent [オプション]\n";
  for (const auto& f : kFlags) {
    out += "  --";
    out += f.name;
    if (f.type == Type::String) out += " 文字列";
    if (f.type == Type::Int) out += " 整数";
    out += "\n      ";
    out += f.help;
    if (f.str != nullptr && !(defaults.*f.str).empty())
      out += " (既定値 " + base::Quote(defaults.*f.str) + ")";
    if (f.num != nullptr && defaults.*f.num != 0)
      out += " (既定値 " + std::to_string(defaults.*f.num) + ")";
    if (f.flag != nullptr && defaults.*f.flag) out += " (既定値 true)";
    out += "\n";
  }
  return out;
}

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Parsing stops at the first argument that is not an option; that argument and all later ones
    // go to rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is not an option either
    if (arg == "--") {
      i++;
      break;
    }
    std::string_view body(arg);
    // One dash and two dashes are equivalent. "---x" and "--=v" are rejected just below.
    body.remove_prefix(body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return bad("オプションの書式が不正です: " + arg);
    i++;
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // The split is at the first '=', so "--name=a=b" sets Name to "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Keeps the dashes as typed for messages: "-threads=3" gives "-threads".
    std::string dashed = arg.substr(0, arg.size() - body.size()) + std::string(name);
    // Help wins at once, and the arguments after it are not examined.
    if (name == "h" || name == "help") {
      p.kind = Parsed::Kind::Help;
      p.text = Usage();
      return p;
    }
    const Flag* f = lookup(name);
    if (f == nullptr) return bad("未定義のオプションです: " + dashed);
    // A bare boolean never takes the next argument. In "--loop false", Loop becomes true and
    // "false" ends the options.
    if (f->type == Type::Bool) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return bad("オプション " + dashed + " の値が不正です: " + base::Quote(value));
      p.opts.*f->flag = v;
      continue;
    }
    std::string v;
    if (hasValue) {
      v = std::string(value);
    } else {
      if (i >= args.size()) return bad("オプション " + dashed + " に値がありません");
      // The next argument is taken as is, even with a dash: "--name --loop" sets Name to "--loop".
      v = args[i++];
    }
    if (f->type == Type::Int) {
      int64_t n = 0;
      if (!parseInt(v, n))
        return bad("オプション " + dashed + " の値が不正です: " + base::Quote(v));
      p.opts.*f->num = n;
    } else {
      p.opts.*f->str = std::move(v);
    }
  }
  // Whatever remains after the stop point or after "--" is kept unparsed.
  p.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return p;
}

}  // namespace cli
