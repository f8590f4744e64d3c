// The front end's logger: date prefix, one write per line under one lock.
#include "cli/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace cli {

std::string DatePrefix(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

Logger::Logger(int fd, Clock now) : fd_(fd), now_(std::move(now)) {}

Logger::~Logger() { Close(); }

base::Result<void> Logger::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error("open " + path + ": " + std::strerror(errno));
  std::lock_guard lock(mu_);
  if (ownFd_) ::close(fd_);
  fd_ = fd;
  ownFd_ = true;
  return base::Ok();
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (ownFd_) ::close(fd_);
  ownFd_ = false;
  fd_ = -1;
}

std::string EscapeControls(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size(); i++) {
    auto c = static_cast<unsigned char>(message[i]);
    bool finalFeed = c == '\n' && i + 1 == message.size();
    if ((c < 0x20 && c != '\t' && !finalFeed) || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Logger::Print(const std::string& message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now_());
  std::tm local{};
  localtime_r(&secs, &local);
  std::string line = DatePrefix(local);
  // Messages carry texts from the server and the opponent (names, notices,
  // errors): a line feed or a terminal escape in them must not forge a log
  // line or drive the user's terminal.
  line += EscapeControls(message);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One line, written whole; a short write continues where it stopped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = base::VSprintf(format, args);
  va_end(args);
  Print(msg);
}

base::Logf Logger::Func() {
  return [this](const std::string& message) { Print(message); };
}

}  // namespace cli
