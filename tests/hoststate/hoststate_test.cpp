// The host state file on a real file system: creation (permissions, exact
// text, reload), refusal of foreign or damaged files without touching them,
// and cleanup of the temporary file when creation fails.
#include "agent/hoststate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proto/time.h"

namespace {

namespace fs = std::filesystem;

// Server string used to create most files. Cases that then ask with a different string expect
// kOtherOwner.
constexpr char kServer[] = "wss://match.example/ws";
// Compared whole against results for files that exist but cannot be read as a usable record, so
// the library's text and this one must match exactly.
constexpr char kInvalidState[] =
    "invalid host state file; choose a new --host-state path to start a new session";
// Expected when the session is missing or is not an even count of 32 hexadecimal digits. It wins
// over an owner mismatch in the same file.
constexpr char kInvalidSession[] = "invalid host session ID";
// Expected when a well-formed file names a different server, name or machine. The comparison is
// exact, so letter case and a trailing slash count.
constexpr char kOtherOwner[] =
    "host state belongs to a different server or public name; use a new --host-state path";

// Fixture that gives each test its own fresh directory under the system temporary folder and
// removes it with its contents afterwards.
class HostState : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hoststate-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so it needs the string's writable buffer.
    // tmpl then holds the created directory's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Binary mode writes text byte for byte, with no newline translation, so later slurp comparisons
  // are exact.
  static void spit(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
  }
  // lstat reports a symlink's own mode rather than its target's. The mask drops the file-type
  // bits, so results compare directly with 0600 or 0700.
  static unsigned mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Temporary files of an unfinished creation left in dir.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable dir gives an empty list instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".host-state-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  fs::path root_;
};

// Maps a result to its error text, or to "(success)", so one EXPECT_EQ can compare either outcome
// with an expected message.
std::string message(const base::Result<std::shared_ptr<proto::HostInfo>>& r) {
  return r.ok() ? "(success)" : r.error().message();
}

TEST_F(HostState, CreatesPrivateFileInPrivateFoldersThenReadsTheSameSession) {
  // Neither folder exists yet, so the call must create both, each with mode 0700.
  const fs::path path = root_ / "cfg" / "korvadine-agent" / "host.json";
  // Taken before the call as a lower bound for StartedAt. The 60-second upper bound allows for a
  // slow run.
  const proto::Time before = proto::NowUTC();
  auto first = agent::HostSession(path, kServer, "ann", "");
  ASSERT_TRUE(first.ok()) << message(first);
  const proto::HostInfo& h = **first;

  // 16 random bytes as 32 lower-case digits; a UTC start time of now.
  ASSERT_EQ(h.Session.size(), 32u);
  EXPECT_EQ(h.Session.find_first_not_of("0123456789abcdef"), std::string::npos) << h.Session;
  EXPECT_TRUE(h.Mode.empty());
  EXPECT_TRUE(h.StartedAt.Set);
  EXPECT_EQ(h.StartedAt.OffsetSec, 0);
  EXPECT_GE(h.StartedAt.UnixSec, before.UnixSec);
  EXPECT_LE(h.StartedAt.UnixSec, before.UnixSec + 60);

  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(root_ / "cfg"), 0700u);
  EXPECT_EQ(mode(root_ / "cfg" / "korvadine-agent"), 0700u);
  const std::string at = proto::FormatRFC3339(h.StartedAt);
  EXPECT_EQ(at.back(), 'Z');
  // Exact bytes: two-space indent, keys in this order, the machine key present even when empty,
  // and no trailing newline.
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"server\": \"wss://match.example/ws\",\n"
            "  \"name\": \"ann\",\n"
            "  \"machine\": \"\",\n"
            "  \"host\": {\n"
            "    \"session\": \"" +
                h.Session +
                "\",\n"
                "    \"started_at\": \"" +
                at +
                "\"\n"
                "  }\n"
                "}");
  // A successful creation leaves no temporary file beside the state file.
  EXPECT_TRUE(leftovers(path.parent_path()).empty());

  // The file now exists, so this call reads it back instead of creating a new session.
  auto second = agent::HostSession(path, kServer, "ann", "");
  ASSERT_TRUE(second.ok()) << message(second);
  EXPECT_NE(first->get(), second->get());  // each caller owns its record
  EXPECT_EQ((*second)->Session, h.Session);
  EXPECT_EQ((*second)->StartedAt.UnixSec, h.StartedAt.UnixSec);
  EXPECT_EQ((*second)->StartedAt.Nsec, h.StartedAt.Nsec);
  EXPECT_EQ((*second)->StartedAt.OffsetSec, 0);

  // Another file gets another session.
  auto other = agent::HostSession(root_ / "other.json", kServer, "ann", "");
  ASSERT_TRUE(other.ok()) << message(other);
  EXPECT_NE((*other)->Session, h.Session);
}

TEST_F(HostState, RelativePathIsCreatedInTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  // The working directory is process-wide. It is restored immediately after the call, before any
  // ASSERT could return early and leave it changed for later tests.
  fs::current_path(root_);
  auto r = agent::HostSession("host.json", kServer, "ann", "");
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << message(r);
  EXPECT_EQ(mode(root_ / "host.json"), 0600u);
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(HostState, RefusesFileOfAnotherServerNameOrDeviceAndLeavesIt) {
  struct Case {
    const char* what;
    std::string madeMachine;
    std::string server, name, machine;
  } cases[] = {
      {"other name", "box", kServer, "bob", "box"},
      {"name differing in case only", "box", kServer, "Ann", "box"},
      {"other device", "box", kServer, "ann", "pc2"},
      {"device dropped", "box", kServer, "ann", ""},
      {"device added", "", kServer, "ann", "box"},
      {"other server", "box", "wss://other.example/ws", "ann", "box"},
      {"server with a trailing slash", "box", std::string(kServer) + "/", "ann", "box"},
  };
  int i = 0;
  // Each case creates a file for one owner and then asks as another. Comparing the bytes before
  // and after shows a refusal leaves the file untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own file, so one case's file cannot affect the next.
    const fs::path path = root_ / ("h" + std::to_string(i++) + ".json");
    auto made = agent::HostSession(path, kServer, "ann", c.madeMachine);
    ASSERT_TRUE(made.ok()) << message(made);
    const std::string before = slurp(path);
    auto r = agent::HostSession(path, c.server, c.name, c.machine);
    EXPECT_EQ(message(r), kOtherOwner);
    EXPECT_EQ(slurp(path), before);
  }
}

TEST_F(HostState, ReadsExistingFilesByTheMessageReadingRules) {
  const std::string s = "00112233445566778899aabbccddeeff";
  auto file = [&](const std::string& host) {
    return "{\"server\":\"" + std::string(kServer) +
           "\",\"name\":\"ann\",\"machine\":\"box\",\"host\":" + host + "}";
  };
  auto hostOf = [&](const std::string& session, const std::string& at) {
    return "{\"session\":\"" + session + "\",\"started_at\":\"" + at + "\"}";
  };
  // Replaces only the first occurrence of from, which must be present. In "wrong type" that
  // occurrence is the machine value, which becomes the number 1.
  auto swap = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // A valid time with fractional seconds, used wherever the time itself is not under test.
  const std::string at = "2026-11-04T06:43:23.25Z";
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // error message, or the session returned
  } cases[] = {
      {"written form", file(hostOf(s, at)), s},
      {"upper-case session kept as written", file(hostOf("00112233445566778899AABBCCDDEEFF", at)),
       "00112233445566778899AABBCCDDEEFF"},
      {"keys in another case, unknown keys",
       "{\"SERVER\":\"" + std::string(kServer) +
           "\",\"Name\":\"ann\",\"machine\":\"box\","
           "\"extra\":[1,{}],\"Host\":{\"Session\":\"" +
           s + "\",\"STARTED_AT\":\"" + at + "\"}}",
       s},
      {"30 digits", file(hostOf(s.substr(0, 30), at)), kInvalidSession},
      {"34 digits", file(hostOf(s + "00", at)), kInvalidSession},
      {"odd digit count", file(hostOf(s.substr(0, 31), at)), kInvalidSession},
      {"non-hexadecimal digit", file(hostOf("0011223344556677889900aabbccddeg", at)),
       kInvalidSession},
      {"session missing", file("{\"started_at\":\"" + at + "\"}"), kInvalidSession},
      {"started_at missing", file("{\"session\":\"" + s + "\"}"), kInvalidState},
      {"started_at null", file("{\"session\":\"" + s + "\",\"started_at\":null}"), kInvalidState},
      {"zero time", file(hostOf(s, "0001-01-01T00:00:00Z")), kInvalidState},
      {"zero instant in another zone", file(hostOf(s, "0001-01-01T09:00:00+09:00")), kInvalidState},
      {"time not RFC 3339", file(hostOf(s, "2026-11-04 06:43:23")), kInvalidState},
      {"host missing",
       "{\"server\":\"" + std::string(kServer) + "\",\"name\":\"ann\",\"machine\":\"box\"}",
       kInvalidState},
      {"wrong type", swap(file(hostOf(s, at)), "\"box\"", "1"), kInvalidState},
      {"not JSON", "host=1", kInvalidState},
      {"truncated", file(hostOf(s, at)).substr(0, 40), kInvalidState},
      {"empty file", "", kInvalidState},
      {"top-level null", "null", kInvalidState},
      {"array", "[]", kInvalidState},
      // Damage is reported before a foreign owner.
      {"bad session and other name", swap(file(hostOf("xyz", at)), "ann", "bob"), kInvalidSession},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = root_ / ("c" + std::to_string(i++) + ".json");
    spit(path, c.text);
    auto r = agent::HostSession(path, kServer, "ann", "box");
    // Compares the session on success and the message on failure, so one want column holds both
    // kinds of expectation.
    EXPECT_EQ(r.ok() ? (*r)->Session : message(r), c.want);
    EXPECT_EQ(slurp(path), c.text);  // never rewritten
  }
  // Rejected files also leave no temporary files behind.
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(HostState, ReturnsStoredZoneAndModeAsWritten) {
  const fs::path path = root_ / "host.json";
  spit(path,
       "{\n  \"server\": \"wss://match.example/ws\",\n  \"name\": \"ann\",\n"
       "  \"machine\": \"\",\n  \"host\": {\n"
       "    \"session\": \"ffeeddccbbaa99887766554433221100\",\n"
       "    \"started_at\": \"2026-11-04T15:43:23+09:00\",\n    \"mode\": \"ranked\"\n  }\n}");
  auto r = agent::HostSession(path, kServer, "ann", "");
  ASSERT_TRUE(r.ok()) << message(r);
  EXPECT_EQ(proto::FormatRFC3339((*r)->StartedAt), "2026-11-04T15:43:23+09:00");
  // 15:43:23 at +09:00 is 06:43:23 UTC on the same day, and this count is that instant. The offset
  // is kept for formatting, while UnixSec is the offset-free instant.
  EXPECT_EQ((*r)->StartedAt.UnixSec, 1793774603);
  // Read as stored; the front end replaces it from its options.
  EXPECT_EQ((*r)->Mode, "ranked");
}

TEST_F(HostState, ReadFailuresOtherThanMissingAreReturnedUnchanged) {
  // A folder at the path, and a path below a regular file.
  fs::create_directory(root_ / "dir.json");
  // A directory at the path fails to read for a reason other than absence. The error carries the
  // path and is not reported as a damaged file.
  auto r = agent::HostSession(root_ / "dir.json", kServer, "ann", "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(message(r).find("dir.json"), std::string::npos) << message(r);
  EXPECT_NE(message(r), kInvalidState);

  spit(root_ / "plain", "x");
  // A regular file where a parent folder should be: the read fails and must not be treated as
  // missing.
  r = agent::HostSession(root_ / "plain" / "host.json", kServer, "ann", "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(message(r).find("plain"), std::string::npos) << message(r);
  EXPECT_EQ(slurp(root_ / "plain"), "x");
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(HostState, FolderCreationFailureIsReturned) {
  // A dangling link where a parent folder must go: the file reads as
  // missing, but the folder cannot be made.
  fs::create_symlink(root_ / "nowhere" / "deeper", root_ / "cfg");
  auto r = agent::HostSession(root_ / "cfg" / "agent" / "host.json", kServer, "ann", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message(r).rfind("mkdir ", 0), 0u) << message(r);
  // The link's target was not created, so creation did not follow the link.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(HostState, PathAppearingDuringCreationFailsAndRemovesTheTemporaryFile) {
  // A dangling link reads as a missing file, but something is at the path
  // by the time of the rename: it must not be replaced.
  const fs::path path = root_ / "host.json";
  // The dangling link makes the read report a missing file, but the entry is already there when
  // the finished file would be put in place.
  fs::create_symlink(root_ / "nowhere", path);
  auto r = agent::HostSession(path, kServer, "ann", "");
  EXPECT_EQ(message(r), "host state appeared while creating it: " + path.string());
  EXPECT_TRUE(fs::is_symlink(path));
  // Nothing was written through the link to its target.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(HostState, WriteFailureRemovesTheTemporaryFile) {
  // A file size limit below the content makes the write itself fail.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it lets
  // the write fail with an error instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Only the soft limit is lowered, so it can be raised back without privilege. 16 bytes is below
  // the size of any state file, whose fixed keys alone exceed it.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const fs::path path = root_ / "state" / "host.json";
  // Making the state folder is not limited by file size, so the failure comes from the write
  // itself.
  auto r = agent::HostSession(path, kServer, "ann", "");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message(r).rfind("write ", 0), 0u) << message(r);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(leftovers(root_ / "state").empty());

  // Nothing was left that would block a later start.
  auto again = agent::HostSession(path, kServer, "ann", "");
  EXPECT_TRUE(again.ok()) << message(again);
}

TEST_F(HostState, OfSimultaneousCreationsExactlyOneWins) {
  const fs::path path = root_ / "race" / "host.json";
  base::Result<std::shared_ptr<proto::HostInfo>> a = base::Error("not run");
  base::Result<std::shared_ptr<proto::HostInfo>> b = base::Error("not run");
  // Both threads start with the folder and file missing, so both may try to create them at once.
  std::thread ta([&] { a = agent::HostSession(path, kServer, "ann", ""); });
  std::thread tb([&] { b = agent::HostSession(path, kServer, "ann", ""); });
  ta.join();
  tb.join();
  // Either both read a missing file and the loser's check or rename saw the
  // winner's file, or the loser read the winner's file; never two owners.
  auto now = agent::HostSession(path, kServer, "ann", "");
  ASSERT_TRUE(now.ok()) << message(now);
  const std::string s = (*now)->Session;
  const std::string appeared = "host state appeared while creating it: " + path.string();
  EXPECT_TRUE(a.ok() || b.ok());
  for (const auto* r : {&a, &b}) {
    if (r->ok()) {
      EXPECT_EQ((**r)->Session, s);
    } else {
      EXPECT_EQ(r->error().message(), appeared);
    }
  }
  // Neither the winner nor the loser leaves a temporary file.
  EXPECT_TRUE(leftovers(path.parent_path()).empty());
}

}  // namespace
