// The service's web address derived from the match-server address, for the
// host-mode start-up line.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// "wss://H/agent" gives "https://H": the scheme wss becomes https and ws
// becomes http; path, query and fragment are dropped; a password in the
// address is left out. Empty text when server is not a URL.
std::string httpSite(std::string_view server);

}  // namespace cli
