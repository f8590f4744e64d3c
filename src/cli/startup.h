// Start-up steps of the front end that stand alone: the banner, the public
// name rules, the host state file's default place and the host-mode line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

// "quorlin agent  <toolchain> rev <revision>".
std::string Banner();

// An empty name is sent as "anonymous".
std::string NormalizeName(std::string name);
// A machine name of exactly "-" means no device name.
std::string NormalizeMachine(std::string machine);

using Getenv = std::function<const char*(const char*)>;

// The user's configuration folder: $XDG_CONFIG_HOME when set (it must be an
// absolute path), else $HOME/.config.
base::Result<std::string> UserConfigDir(const Getenv& getenv);
// The host state file when --host-state is empty:
// <configuration folder>/korvadine-agent/host.json.
base::Result<std::string> DefaultHostStatePath(const Getenv& getenv);

// t in local time as RFC 3339 to the second with the zone offset
// ("2026-11-04T15:43:23+09:00"; "Z" where the offset is zero).
std::string LocalRFC3339(std::chrono::system_clock::time_point t);

// The line that announces host mode: its mode ("live" or "ranked"), the host
// session's start and the service's site for the statistics page.
std::string HostModeLine(std::string_view mode, std::chrono::system_clock::time_point start,
                         std::string_view server);

}  // namespace cli
