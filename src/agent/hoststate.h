// The standing host's identity across restarts: a random session ID and the
// time the host session was first started, kept in a small JSON file. The
// front end loads or creates it once at start-up, in host mode.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "proto/msg.h"

namespace agent {

// Loads the host session from the file at path, or creates the file (and its
// missing folders, 0700; the file 0600) when it does not exist. Refuses a file
// made for another server URL, display name or device name; never changes or
// removes an existing file. The caller owns the record and sets its Mode.
base::Result<std::shared_ptr<proto::HostInfo>> HostSession(const std::string& path,
                                                           const std::string& serverURL,
                                                           const std::string& name,
                                                           const std::string& machine);

}  // namespace agent
