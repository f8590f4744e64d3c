// Build information stamped into the program: the short source revision and
// the toolchain identifier.
#pragma once

#include <string>
#include <string_view>

namespace version {

// Up to 7 characters of the revision, "+dirty" for a modified tree, "dev"
// when the build carries no revision.
std::string Rev();
// The toolchain that built the program, such as "gcc12.2.0".
std::string Toolchain();

// Rev's rule over explicit build settings (revision text, modified text).
std::string ShortRev(std::string_view revision, std::string_view modified);

}  // namespace version
