// Tests of the command-line parser: a table of argument lists and the exact
// text of the usage listing and of the complaints.
#include "cli/options.h"

#include <gtest/gtest.h>

namespace {

using Kind = cli::Parsed::Kind;

const char* kUsage =
    "使い方: quorlin-agent [オプション]\n"
    "  --server 文字列\n"
    "      対戦サーバーのURL (既定値 \"wss://match.quorlin.net/agent\")\n"
    "  --name 文字列\n"
    "      公開する表示名(本名などは避けてください。省略時 anonymous) (既定値 \"anonymous\")\n"
    "  --machine 文字列\n"
    "      公開するデバイス名(省略時または\"-\"で名なし。ホスト名は自動送信しません)\n"
    "  --threads 整数\n"
    "      multi種目のスレッド数。0=全論理コア、負数=全論理コアから引く\n"
    "  --loop\n"
    "      1戦で終わらず待ち続ける。切れたらつなぎ直す(5秒〜最大1分おき)\n"
    "  --host\n"
    "      常設対戦: 実際の参加者の相手を自動で務め、試合後は待機する(--loop "
    "を含む)。単独ではベンチを回さない\n"
    "  --live-only\n"
    "      常設対戦(リアル対戦のみ)。--host と同じ。ゴースト戦なしで自動連戦する\n"
    "  --ranked\n"
    "      --host と一緒に: "
    "ランク戦(リアル対戦のみ)の常設にする(既定はアンランク・リアル対戦のみの常設)\n"
    "  --host-state 文字列\n"
    "      常設対戦の開始日時を保持するファイル(省略時はユーザー設定フォルダ)\n"
    "  --log 文字列\n"
    "      ログの書き出し先(省略時は標準エラー)\n";

TEST(Options, Defaults) {
  auto p = cli::ParseArgs({});
  ASSERT_EQ(p.kind, Kind::Run);
  EXPECT_EQ(p.opts.Server, "wss://match.quorlin.net/agent");
  EXPECT_EQ(p.opts.Name, "anonymous");
  EXPECT_EQ(p.opts.Machine, "");
  EXPECT_EQ(p.opts.Threads, 0);
  EXPECT_FALSE(p.opts.Loop);
  EXPECT_FALSE(p.opts.Host);
  EXPECT_FALSE(p.opts.Ranked);
  EXPECT_EQ(p.opts.HostState, "");
  EXPECT_EQ(p.opts.Log, "");
  EXPECT_TRUE(p.rest.empty());
}

TEST(Options, Accepted) {
  struct Case {
    std::vector<std::string> args;
    cli::Options want;
    std::vector<std::string> rest;
  };
  auto with = [](auto fn) {
    cli::Options o;
    fn(o);
    return o;
  };
  std::vector<Case> cases = {
      {{"-server", "ws://127.0.0.1:9/agent"},
       with([](auto& o) { o.Server = "ws://127.0.0.1:9/agent"; }),
       {}},
      {{"--server=ws://h/a?x=1"}, with([](auto& o) { o.Server = "ws://h/a?x=1"; }), {}},
      {{"--name="}, with([](auto& o) { o.Name = ""; }), {}},  // explicitly empty: normalised later
      {{"-name", "-x"}, with([](auto& o) { o.Name = "-x"; }), {}},  // a value may start with a dash
      {{"--machine", "-"}, with([](auto& o) { o.Machine = "-"; }), {}},
      {{"--machine= -"}, with([](auto& o) { o.Machine = " -"; }), {}},
      {{"--threads", "-2"}, with([](auto& o) { o.Threads = -2; }), {}},
      {{"-threads=+12"}, with([](auto& o) { o.Threads = 12; }), {}},
      {{"--threads=9223372036854775807"}, with([](auto& o) { o.Threads = INT64_MAX; }), {}},
      {{"--loop"}, with([](auto& o) { o.Loop = true; }), {}},
      {{"--loop", "--loop=false"}, cli::Options{}, {}},
      {{"-loop=true"}, with([](auto& o) { o.Loop = true; }), {}},
      {{"--loop=1"}, with([](auto& o) { o.Loop = true; }), {}},
      // A boolean takes no separate value: "false" ends the options.
      {{"--loop", "false", "--name", "x"},
       with([](auto& o) { o.Loop = true; }),
       {"false", "--name", "x"}},
      {{"--live-only"}, with([](auto& o) { o.Host = true; }), {}},
      {{"--host", "--live-only=false"}, cli::Options{}, {}},
      {{"--live-only=false", "--host"}, with([](auto& o) { o.Host = true; }), {}},
      {{"--ranked"}, with([](auto& o) { o.Ranked = true; }), {}},
      {{"--host-state", "/tmp/h.json", "--log=/tmp/a.log"},
       with([](auto& o) {
         o.HostState = "/tmp/h.json";
         o.Log = "/tmp/a.log";
       }),
       {}},
      {{"--name", "a", "--name", "b"}, with([](auto& o) { o.Name = "b"; }), {}},
      {{"--name", "a", "extra", "--loop"},
       with([](auto& o) { o.Name = "a"; }),
       {"extra", "--loop"}},
      {{"--", "--loop"}, cli::Options{}, {"--loop"}},
      {{"-", "--loop"}, cli::Options{}, {"-", "--loop"}},
      {{"--name=a=b"}, with([](auto& o) { o.Name = "a=b"; }), {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto p = cli::ParseArgs(c.args);
    ASSERT_EQ(p.kind, Kind::Run) << label << p.text;
    EXPECT_EQ(p.opts.Server, c.want.Server) << label;
    EXPECT_EQ(p.opts.Name, c.want.Name) << label;
    EXPECT_EQ(p.opts.Machine, c.want.Machine) << label;
    EXPECT_EQ(p.opts.Threads, c.want.Threads) << label;
    EXPECT_EQ(p.opts.Loop, c.want.Loop) << label;
    EXPECT_EQ(p.opts.Host, c.want.Host) << label;
    EXPECT_EQ(p.opts.Ranked, c.want.Ranked) << label;
    EXPECT_EQ(p.opts.HostState, c.want.HostState) << label;
    EXPECT_EQ(p.opts.Log, c.want.Log) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(Options, Help) {
  EXPECT_EQ(cli::Usage(), kUsage);
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"--h"},
                                        {"-help"},
                                        {"--help"},
                                        {"--loop", "--help", "--bogus"}}) {
    auto p = cli::ParseArgs(args);
    EXPECT_EQ(p.kind, Kind::Help) << args[0];
    EXPECT_EQ(p.text, kUsage);
    EXPECT_EQ(p.ExitStatus(), 0);
  }
  // After the options end, "-h" is just an argument.
  EXPECT_EQ(cli::ParseArgs({"x", "-h"}).kind, Kind::Run);
}

TEST(Options, Complaints) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"--bogus"}, "未定義のオプションです: --bogus"},
      {{"-bogus=1"}, "未定義のオプションです: -bogus"},
      {{"--Loop"}, "未定義のオプションです: --Loop"},
      {{"--threads", "abc"}, "オプション --threads の値が不正です: \"abc\""},
      {{"--threads=1.5"}, "オプション --threads の値が不正です: \"1.5\""},
      {{"--threads="}, "オプション --threads の値が不正です: \"\""},
      {{"--threads=9223372036854775808"},
       "オプション --threads の値が不正です: \"9223372036854775808\""},
      {{"--threads=+-1"}, "オプション --threads の値が不正です: \"+-1\""},
      {{"--loop=yes"}, "オプション --loop の値が不正です: \"yes\""},
      {{"--server"}, "オプション --server に値がありません"},
      {{"--loop", "-threads"}, "オプション -threads に値がありません"},
      {{"---loop"}, "オプションの書式が不正です: ---loop"},
      {{"-=x"}, "オプションの書式が不正です: -=x"},
  };
  for (const auto& c : cases) {
    auto p = cli::ParseArgs(c.args);
    EXPECT_EQ(p.kind, Kind::Bad) << c.args[0];
    EXPECT_EQ(p.text, c.complaint + "\n" + kUsage) << c.args[0];
    EXPECT_EQ(p.ExitStatus(), 2);
  }
}

}  // namespace
