// The host state file: loading the standing host's session, or creating it
// atomically (a private temporary file renamed into place) on first start.
// Called once by the front end in host mode, before any session.
#include "agent/hoststate.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.h"
#include "proto/codec.h"

namespace agent {

namespace {

constexpr char kInvalidState[] =
    "invalid host state file; choose a new --host-state path to start a new session";
constexpr char kInvalidSession[] = "invalid host session ID";
constexpr char kOtherOwner[] =
    "host state belongs to a different server or public name; use a new --host-state path";

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::system_category().message(err));
}

// The whole file. A missing file is not an error: missing is set instead.
base::Result<std::string> readWhole(const std::string& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return sysError("open", path, errno);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 16 bytes as hexadecimal digits in either case.
bool validSession(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

// Creates dir and its missing parents with permission bits 0700; folders
// that already exist are left as they are.
base::Result<void> mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return sysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    auto made = mkdirAll(parent);
    if (!made.ok()) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Made by someone else meanwhile, or dir ends in a separator.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return sysError("mkdir", dir, err);
  }
  return base::Ok();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

base::Result<std::shared_ptr<proto::HostInfo>> create(const std::string& path,
                                                      const std::string& serverURL,
                                                      const std::string& name,
                                                      const std::string& machine) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    return base::Error(std::string("read random bytes: ") + why);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto info = std::make_shared<proto::HostInfo>();
  for (unsigned char b : raw) {
    info->Session += kHex[b >> 4];
    info->Session += kHex[b & 0xF];
  }
  info->StartedAt = proto::NowUTC();

  auto text = proto::EncodeHostState({serverURL, name, machine, *info});
  if (!text.ok()) return text.error();

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  auto made = mkdirAll(dir);
  if (!made.ok()) return made.error();

  std::string tmp = (std::filesystem::path(dir) / ".host-state-XXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create temporary file", tmp, errno);
  // From here every return removes the temporary file, unless it became the
  // state file.
  struct Remover {
    std::string name;
    ~Remover() {
      if (!name.empty()) ::unlink(name.c_str());
    }
  } remover{tmp};

  std::optional<base::Error> failed;
  if (::fchmod(fd, 0600) != 0) {
    failed = sysError("chmod", tmp, errno);
  } else if (!writeAll(fd, *text)) {
    failed = sysError("write", tmp, errno);
  } else if (::fsync(fd) != 0) {
    failed = sysError("sync", tmp, errno);
  }
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (failed) return *failed;
  if (closeErr != 0) return sysError("close", tmp, closeErr);

  // Anything at the path now (even a dangling link) belongs to someone else.
  const auto appeared = [&] {
    return base::Error(base::Sprintf("host state appeared while creating it: %s", path.c_str()));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return appeared();
  if (errno != ENOENT) return sysError("lstat", path, errno);

  // A second agent creating the same file may pass the check above at the
  // same time; a rename that refuses to replace keeps the first file, so two
  // agents never both believe they own the session. File systems without
  // that rename get the plain one.
  int renamed = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && errno == EEXIST) return appeared();
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    renamed = ::rename(tmp.c_str(), path.c_str());
  }
  if (renamed != 0) {
    return base::Error("rename " + tmp + " " + path + ": " + std::system_category().message(errno));
  }
  remover.name.clear();
  return info;
}

}  // namespace

base::Result<std::shared_ptr<proto::HostInfo>> HostSession(const std::string& path,
                                                           const std::string& serverURL,
                                                           const std::string& name,
                                                           const std::string& machine) {
  bool missing = false;
  auto content = readWhole(path, missing);
  if (!content.ok()) return content.error();
  if (missing) return create(path, serverURL, name, machine);

  auto state = proto::DecodeHostState(*content);
  if (!state.ok()) return base::Error(kInvalidState, std::make_shared<base::Error>(state.error()));
  if (state->Info.StartedAt.IsZero()) return base::Error(kInvalidState);
  if (!validSession(state->Info.Session)) return base::Error(kInvalidSession);
  if (state->Server != serverURL || state->Name != name || state->Machine != machine) {
    return base::Error(kOtherOwner);
  }
  // As written: the session's digit case and the start time's zone are kept.
  return std::make_shared<proto::HostInfo>(state->Info);
}

}  // namespace agent
