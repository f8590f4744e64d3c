// Tests of the logger: the date prefix, the line-feed rule, appending to a
// log file, an unopenable file, and whole lines from concurrent writers.
#include "cli/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("logger_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(DatePrefix, Table) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 10;
  t.tm_mday = 4;
  t.tm_hour = 15;
  t.tm_min = 43;
  t.tm_sec = 23;
  EXPECT_EQ(cli::DatePrefix(t), "2026/11/04 15:43:23 ");
  t = std::tm{};
  t.tm_year = 999 - 1900;
  t.tm_mday = 1;
  EXPECT_EQ(cli::DatePrefix(t), "0999/01/01 00:00:00 ");
}

TEST_F(LogDir, AppendsLinesWithPrefix) {
  fs::path log = dir_ / "agent.log";
  std::ofstream(log) << "old line\n";
  auto fixed = std::chrono::system_clock::from_time_t(1793688203);  // some instant
  std::time_t secs = 1793688203;
  std::tm local{};
  localtime_r(&secs, &local);
  std::string prefix = cli::DatePrefix(local);

  cli::Logger logger(2, [&] { return fixed; });
  ASSERT_TRUE(logger.OpenFile(log.string()).ok());
  logger.Printf("接続できない: %s", "x");
  logger.Print("ends with a line feed\n");
  logger.Print("");
  logger.Func()("via Logf %d");  // printed as is, not as a format
  logger.Close();
  logger.Print("after close goes nowhere");
  EXPECT_EQ(readAll(log), "old line\n" + prefix + "接続できない: x\n" + prefix +
                              "ends with a line feed\n" + prefix + "\n" + prefix + "via Logf %d\n");
}

TEST_F(LogDir, CreatesWithMode0644) {
  mode_t old = ::umask(022);
  fs::path log = dir_ / "new.log";
  {
    cli::Logger logger;
    ASSERT_TRUE(logger.OpenFile(log.string()).ok());
    logger.Print("x");
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(
      std::regex_match(readAll(log), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d x\n")));
}

TEST_F(LogDir, UnopenableFile) {
  cli::Logger logger;
  std::string path = (dir_ / "missing" / "a.log").string();
  auto r = logger.OpenFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + path + ": No such file or directory");
  auto d = logger.OpenFile(dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "open " + dir_.string() + ": Is a directory");
}

TEST_F(LogDir, ConcurrentLinesStayWhole) {
  fs::path log = dir_ / "c.log";
  cli::Logger logger;
  ASSERT_TRUE(logger.OpenFile(log.string()).ok());
  const int kThreads = 4, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) logger.Print(body);
    });
  for (auto& t : ts) t.join();
  logger.Close();
  std::istringstream in(readAll(log));
  std::string line;
  int n = 0;
  std::regex shape("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (a{300}|b{300}|c{300}|d{300})");
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 40);
    n++;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace

namespace {

// Texts from the server reach log lines: they must not forge a line or send
// terminal escapes.
TEST(EscapeControls, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"サーバー: hello", "サーバー: hello"},
      {"ends with a line feed\n", "ends with a line feed\n"},
      {"name\n2026/11/04 15:43:23 forged", "name\\x0a2026/11/04 15:43:23 forged"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"tab\tkept\r", "tab\tkept\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"two\n\n", "two\\x0a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::EscapeControls(c.in), c.want) << c.in;
}

}  // namespace
