// Tests of the front end from arguments to exit status: standard error and
// log file contents, name and thread rules, host mode, and the loop with a
// fake session (no server, no real sleeping).
#include "cli/frontend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "cli/options.h"
#include "platform/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file as bytes; a file that cannot be opened gives an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines of text with their date prefixes checked and removed.
std::vector<std::string> unprefixed(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  // Every line must start with a date and a time in this digit layout followed by one space.
  // EXPECT rather than ASSERT lets the remaining lines still be collected.
  std::regex prefix("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    out.push_back(std::regex_replace(line, prefix, ""));
  }
  return out;
}

// Drives cli::Main through hooks instead of the process. Standard error goes to a per-test file,
// the CPU count is fixed at 8, environment lookups read env_, and time is a fake clock.
class Frontend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart. Leftovers from an earlier run are
    // removed before the directory is recreated.
    dir_ = fs::temp_directory_path() /
           ("frontend_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    errPath_ = dir_ / "stderr";
    errFd_ = ::open(errPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(errFd_, 0);
    hooks_.ErrFd = errFd_;
    hooks_.NumCPU = [] { return int64_t{8}; };
    hooks_.InstallInterrupt = false;
    hooks_.Env = [this](const char* k) -> const char* {
      auto it = env_.find(k);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    hooks_.Now = [this] { return clock_; };
    // Never sleeps: it records the delay and moves clock_ forward by it, so the reconnect delays
    // can be compared exactly.
    hooks_.Wait = [this](std::chrono::nanoseconds d) {
      waits_.push_back(d);
      clock_ += d;
    };
    // Records the setup it was given and returns a session that logs one line and counts itself.
    // The session cancels the token once the count reaches cancelAfter_, then returns the cancel
    // error, success or sessionErr_. It holds the token by reference.
    hooks_.MakeSession = [this](const cli::Setup& s, const base::Logf& logf,
                                base::CancelToken& cancel) {
      setup_ = s;
      return [this, logf, &cancel]() -> base::Result<void> {
        sessions_++;
        logf("準備中");
        // The cancel comes after the count, so the session that reaches cancelAfter_ itself
        // returns the cancel error.
        if (sessions_ >= cancelAfter_) cancel.Cancel();
        if (cancel.Cancelled()) return base::CancelToken::Err();
        if (sessionErr_.empty()) return base::Ok();
        return base::Error(sessionErr_);
      };
    };
  }
  void TearDown() override {
    ::close(errFd_);
    fs::remove_all(dir_);
  }
  int run(std::vector<std::string> args) { return cli::Main(args, *cancel_, hooks_); }
  std::string err() const { return readAll(errPath_); }
  // Truncating leaves the write offset where it was, so the seek back to 0 is needed for the next
  // output to start at the beginning of the file.
  void clearErr() {
    ASSERT_EQ(::ftruncate(errFd_, 0), 0);
    ASSERT_EQ(::lseek(errFd_, 0, SEEK_SET), 0);
  }
  // Gives the next run a token untouched by a cancel from an earlier run in the same test.
  void resetCancel() { cancel_ = std::make_unique<base::CancelToken>(); }

  fs::path dir_, errPath_;
  int errFd_ = -1;
  cli::Hooks hooks_;
  std::unique_ptr<base::CancelToken> cancel_ = std::make_unique<base::CancelToken>();
  std::map<std::string, std::string> env_;
  std::chrono::steady_clock::time_point clock_{};
  std::vector<std::chrono::nanoseconds> waits_;
  cli::Setup setup_;
  int sessions_ = 0;
  int cancelAfter_ = 1000;
  std::string sessionErr_;
};

// --help prints the usage and returns 0. An unparsable option value returns 2, printing the error
// line followed by the usage. Neither starts a session.
TEST_F(Frontend, HelpAndBadOptions) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(err(), cli::Usage());
  EXPECT_EQ(sessions_, 0);
  clearErr();
  EXPECT_EQ(run({"--threads", "x"}), 2);
  EXPECT_EQ(err(), "オプション --threads の値が不正です: \"x\"\n" + cli::Usage());
  EXPECT_EQ(sessions_, 0);
}

TEST_F(Frontend, SessionAfterVerdictWithoutLoop) {
  // "--name=" gives an empty name, stored as "anonymous", and "--machine -" means no machine.
  // Threads -2 with 8 cores resolves to 6. Without --loop the one session's success gives status
  // 0, after the banner and the session's line.
  EXPECT_EQ(run({"--name=", "--machine", "-", "--threads", "-2"}), 0);
  EXPECT_EQ(sessions_, 1);
  EXPECT_EQ(setup_.Opts.Name, "anonymous");
  EXPECT_EQ(setup_.Opts.Machine, "");
  EXPECT_EQ(setup_.Threads, 6);
  EXPECT_FALSE(setup_.Opts.Loop);
  EXPECT_EQ(setup_.HostMode, "");
  EXPECT_EQ(setup_.Opts.Server, cli::kDefaultServer);
  std::vector<std::string> want = {
      "quorlin agent  " + version::Toolchain() + " rev " + version::Rev(), "準備中"};
  EXPECT_EQ(unprefixed(err()), want);
}

// --threads=0 uses all 8 cores and -7 leaves 1. The name and a machine of " -" are kept as
// written, full-width letters included, since only an exact "-" is cleared.
TEST_F(Frontend, NamesAndThreads) {
  struct Case {
    std::vector<std::string> args;
    std::string name, machine;
    int64_t threads;
  } cases[] = {
      {{}, "anonymous", "", 8},
      {{"--name", "Ｔａｒｏ", "--machine= -"}, "Ｔａｒｏ", " -", 8},
      {{"--threads=12"}, "anonymous", "", 12},
      {{"--threads=0"}, "anonymous", "", 8},
      {{"--threads=-7"}, "anonymous", "", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(setup_.Opts.Name, c.name);
    EXPECT_EQ(setup_.Opts.Machine, c.machine);
    EXPECT_EQ(setup_.Threads, c.threads);
  }
}

TEST_F(Frontend, ThreadsBelowOne) {
  // -8 leaves zero threads, so Main returns 1 before any session. Standard error holds the error
  // line alone, without the banner.
  EXPECT_EQ(run({"--threads", "-8"}), 1);
  EXPECT_EQ(sessions_, 0);
  EXPECT_EQ(unprefixed(err()),
            std::vector<std::string>{"--threads -8 だとスレッド数が1未満になります(論理コア 8)"});
}

// Without --loop a failing session gives status 1 after three lines (banner, session line, error)
// and no wait.
TEST_F(Frontend, FailedSessionWithoutLoop) {
  sessionErr_ = "接続できない: dial tcp 127.0.0.1:1: connection refused";
  EXPECT_EQ(run({"--server", "ws://127.0.0.1:1/agent"}), 1);
  auto lines = unprefixed(err());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], sessionErr_);
  EXPECT_TRUE(waits_.empty());
}

// With --loop each failed session is followed by a wait that doubles from 5 s, plus a line naming
// that wait. The fourth session is cancelled, which ends the loop with status 0 and no further
// wait.
TEST_F(Frontend, LoopUntilInterrupt) {
  sessionErr_ = "接続できない: refused";
  cancelAfter_ = 4;  // the interrupt comes during the third wait
  EXPECT_EQ(run({"--loop"}), 0);
  EXPECT_EQ(sessions_, 4);
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s}));
  auto lines = unprefixed(err());
  std::vector<std::string> want = {
      "quorlin agent  " + version::Toolchain() + " rev " + version::Rev(),
      "準備中",
      "接続できない: refused  5s後につなぎ直します",
      "準備中",
      "接続できない: refused  10s後につなぎ直します",
      "準備中",
      "接続できない: refused  20s後につなぎ直します",
      "準備中"};
  EXPECT_EQ(lines, want);
}

// Output is appended after the file's earlier text and nothing reaches standard error. The two new
// lines are the banner and the session's line.
TEST_F(Frontend, LogFile) {
  fs::path log = dir_ / "agent.log";
  std::ofstream(log) << "earlier\n";
  EXPECT_EQ(run({"--log", log.string()}), 0);
  EXPECT_EQ(err(), "");  // nothing on standard error
  std::string text = readAll(log);
  ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_EQ(unprefixed(text.substr(8)).size(), 2u);

  std::string bad = (dir_ / "no" / "such.log").string();
  // A log file that cannot be opened gives status 2 and an "open <path>: <reason>" line, and no
  // session starts.
  EXPECT_EQ(run({"--log=" + bad}), 2);
  EXPECT_EQ(err(), "open " + bad + ": No such file or directory\n");
  EXPECT_EQ(sessions_, 1);  // only the first run had a session
}

// --host and --live-only both give host mode "live", and adding --ranked makes it "ranked".
// --ranked alone does nothing, and --live-only=false after --host turns host mode off. Host mode
// also sets Loop.
TEST_F(Frontend, HostMode) {
  struct Case {
    std::vector<std::string> args;
    bool host;
    std::string mode;
  } cases[] = {
      {{"--host"}, true, "live"},
      {{"--live-only"}, true, "live"},
      {{"--host", "--ranked"}, true, "ranked"},
      {{"--ranked"}, false, ""},
      {{"--host", "--live-only=false"}, false, ""},
  };
  // With HOME set and XDG_CONFIG_HOME unset, the state file defaults to a path under HOME's
  // .config folder.
  env_["HOME"] = "/home/u";
  auto start = std::chrono::system_clock::from_time_t(1793688203);
  std::vector<std::string> paths, modes;
  // Records the state path and mode, and returns a fixed start time that the host line shows in
  // local time.
  hooks_.HostSession =
      [&](const cli::Setup& s) -> base::Result<std::chrono::system_clock::time_point> {
    paths.push_back(s.HostStatePath);
    modes.push_back(s.HostMode);  // known before the session is loaded
    EXPECT_EQ(s.Opts.Name, "anonymous");
    return start;
  };
  for (const auto& c : cases) {
    clearErr();
    sessions_ = 0;
    // The first session cancels itself, so each run ends with status 0 after one session, looping
    // or not.
    cancelAfter_ = 1;  // the first session is interrupted
    resetCancel();
    ASSERT_EQ(run(c.args), 0) << c.args[0];
    EXPECT_EQ(setup_.HostMode, c.mode) << c.args[0];
    EXPECT_EQ(setup_.Opts.Loop, c.host) << c.args[0];
    auto lines = unprefixed(err());
    // A host run adds one line between the banner and the session's line. Only the three host
    // cases reach HostSession, which gives the recorded modes.
    if (c.host) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1],
                "常設対戦モード(" + c.mode + "): " + cli::LocalRFC3339(start) +
                    " から。相手が来るまで待機します。集計: https://match.quorlin.net/api/hosts");
      EXPECT_EQ(setup_.HostStatePath, "/home/u/.config/korvadine-agent/host.json");
    } else {
      EXPECT_EQ(lines.size(), 2u);
    }
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"live", "live", "ranked"}));

  // An explicit state file; the configuration folder is then not needed.
  env_.clear();
  resetCancel();
  ASSERT_EQ(run({"--host", "--host-state", "/x/h.json"}), 0);
  EXPECT_EQ(paths.back(), "/x/h.json");
  // Without it and without a configuration folder: status 1.
  clearErr();
  EXPECT_EQ(run({"--live-only"}), 1);
  auto lines = unprefixed(err());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ユーザー設定フォルダが分かりません: $XDG_CONFIG_HOME も $HOME もありません");
  // A host session that cannot be loaded: its message, status 1.
  env_["XDG_CONFIG_HOME"] = "/cfg";
  hooks_.HostSession =
      [&](const cli::Setup& s) -> base::Result<std::chrono::system_clock::time_point> {
    return base::Error("常設対戦の状態を読めない: " + s.HostStatePath);
  };
  clearErr();
  EXPECT_EQ(run({"--host"}), 1);
  lines = unprefixed(err());
  ASSERT_EQ(lines.size(), 2u);
  // The path in the message is built under XDG_CONFIG_HOME, set just above.
  EXPECT_EQ(lines[1], "常設対戦の状態を読めない: /cfg/korvadine-agent/host.json");
}

TEST(Startup, Helpers) {
  // NormalizeName replaces only the empty name, and NormalizeMachine clears only an exact "-";
  // whitespace is never trimmed.
  EXPECT_EQ(cli::NormalizeName(""), "anonymous");
  EXPECT_EQ(cli::NormalizeName(" "), " ");
  EXPECT_EQ(cli::NormalizeMachine("-"), "");
  EXPECT_EQ(cli::NormalizeMachine(" -"), " -");
  EXPECT_EQ(cli::NormalizeMachine("--"), "--");
  // The banner must name a toolchain with its version, then either "dev" or a seven-digit hex
  // revision with an optional "+dirty".
  EXPECT_TRUE(std::regex_match(
      cli::Banner(), std::regex("quorlin agent  [a-z]+[0-9.]+ rev (dev|[0-9a-f]{7}(\\+dirty)?)")))
      << cli::Banner();

  std::map<std::string, std::string> env;
  cli::Getenv get = [&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // Neither variable set is an error. XDG_CONFIG_HOME wins when set, an empty value counts as
  // unset and falls back to HOME plus "/.config", and a relative value is an error rather than a
  // fallback.
  EXPECT_FALSE(cli::UserConfigDir(get).ok());
  env["HOME"] = "/home/u";
  EXPECT_EQ(*cli::UserConfigDir(get), "/home/u/.config");
  env["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(*cli::UserConfigDir(get), "/home/u/.config");
  env["XDG_CONFIG_HOME"] = "rel/dir";
  EXPECT_FALSE(cli::UserConfigDir(get).ok());
  env["XDG_CONFIG_HOME"] = "/xdg";
  EXPECT_EQ(*cli::DefaultHostStatePath(get), "/xdg/korvadine-agent/host.json");

  auto t = std::chrono::system_clock::from_time_t(1793688203);  // 2026-11-03T09:23:23Z
  std::string s = cli::LocalRFC3339(t);
  // Only the shape is checked, since the offset depends on the machine's time zone: either Z or a
  // signed hours:minutes offset.
  EXPECT_TRUE(std::regex_match(
      s, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)")))
      << s;
}

}  // namespace
