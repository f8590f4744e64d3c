// Banner, name normalisation, host-state path and host-mode line.
#include "cli/startup.h"

#include <ctime>

#include "base/text.h"
#include "cli/site.h"
#include "platform/version.h"

namespace cli {

std::string Banner() {
  return base::Sprintf("quorlin agent  %s rev %s", version::Toolchain().c_str(),
                       version::Rev().c_str());
}

// An empty name, for example from "--name=", becomes "anonymous".
std::string NormalizeName(std::string name) { return name.empty() ? "anonymous" : name; }

// Only the exact text "-" clears the machine name; any other value is kept.
std::string NormalizeMachine(std::string machine) { return machine == "-" ? "" : machine; }

base::Result<std::string> UserConfigDir(const Getenv& getenv) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A set, non-empty $XDG_CONFIG_HOME wins but must be absolute. Otherwise $HOME/.config is used.
  if (xdg != nullptr && *xdg != '\0') {
    if (*xdg != '/')
      return base::Error(
          "ユーザー設定フォルダが分かりません: $XDG_CONFIG_HOME が絶対パスではありません");
    return std::string(xdg);
  }
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0')
    return base::Error(
        "ユーザー設定フォルダが分かりません: $XDG_CONFIG_HOME も $HOME もありません");
  return std::string(home) + "/.config";
}

base::Result<std::string> DefaultHostStatePath(const Getenv& getenv) {
  auto dir = UserConfigDir(getenv);
  if (!dir) return dir.error();
  // The file sits in a fixed subfolder of the user configuration folder.
  return *dir + "/korvadine-agent/host.json";
}

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  // tm_gmtoff is seconds east of UTC. 32400 gives "+09:00", and -12600 gives 3 hours and 210 % 60
  // = 30 minutes, so "-03:30".
  long off = local.tm_gmtoff;
  // A zero offset is written as "Z" rather than "+00:00".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + base::Sprintf("%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
}

std::string HostModeLine(std::string_view mode, std::chrono::system_clock::time_point start,
                         std::string_view server) {
  // If server is not a URL, httpSite gives empty text and the address shown is just "/api/hosts".
  return base::Sprintf("常設対戦モード(%s): %s から。相手が来るまで待機します。集計: %s/api/hosts",
                       std::string(mode).c_str(), LocalRFC3339(start).c_str(),
                       httpSite(server).c_str());
}

}  // namespace cli
