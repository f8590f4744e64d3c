// httpSite over Boost.URL.
#include "cli/site.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace cli {

std::string httpSite(std::string_view server) {
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) return "";
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  if (scheme == "wss") {
    scheme = "https";
  } else if (scheme == "ws") {
    scheme = "http";
  }
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (u.has_authority()) {
    out += "//";
    // The text goes to a log: keep the user name, never the password.
    if (u.has_userinfo()) {
      out += std::string(u.encoded_user());
      out += "@";
    }
    out += std::string(u.encoded_host_and_port());
  }
  return out;
}

}  // namespace cli
