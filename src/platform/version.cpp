// Build information from the stamp that cmake/stamp.cmake writes at build time.
#include "platform/version.h"

#include "version_stamp.h"

namespace version {

std::string ShortRev(std::string_view revision, std::string_view modified) {
  if (revision.empty()) return "dev";
  std::string out(revision.substr(0, 7));
  if (modified == "true") out += "+dirty";
  return out;
}

std::string Rev() { return ShortRev(QUORLIN_VCS_REVISION, QUORLIN_VCS_MODIFIED); }

std::string Toolchain() { return QUORLIN_TOOLCHAIN; }

}  // namespace version
