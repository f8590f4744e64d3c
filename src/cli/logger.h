// The agent's printf-style logger: every line starts with the local
// "YYYY/MM/DD HH:MM:SS " and ends with one line feed; lines go to standard
// error or, once a log file is opened, only to that file. Used by main and
// handed to the session as a base::Logf.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace cli {

// Control characters other than tab and a final line feed, written as \xNN.
std::string EscapeControls(std::string_view message);

// "2026/11/04 15:43:23 " for the given broken-down local time.
std::string DatePrefix(const std::tm& t);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to fd (standard error by default); now gives the time of a line.
  explicit Logger(int fd = 2, Clock now = std::chrono::system_clock::now);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens path for appending (created with mode 0644) and sends every later
  // line there only. The error's message names the path and the reason.
  base::Result<void> OpenFile(const std::string& path);
  // Closes the log file; later lines are dropped.
  void Close();

  // Writes one line: prefix, message, and a line feed unless the message
  // already ends with one. Lines from different threads never interleave.
  void Print(const std::string& message);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // This logger as the function the rest of the program logs through. The
  // logger must outlive it.
  base::Logf Func();

 private:
  std::mutex mu_;
  int fd_;
  bool ownFd_ = false;
  Clock now_;
};

}  // namespace cli
