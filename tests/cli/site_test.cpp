// Tests of httpSite, the service's web address derived from the server's.
#include "cli/site.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpSite, Table) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"wss://match.quorlin.net/agent", "https://match.quorlin.net"},
      {"ws://127.0.0.1:8080/agent", "http://127.0.0.1:8080"},
      {"wss://h.example/agent?x=1#frag", "https://h.example"},
      {"https://h.example:8443/a/b", "https://h.example:8443"},
      {"http://h.example", "http://h.example"},
      {"ftp://h.example/x", "ftp://h.example"},
      {"wss://[::1]:9000/agent", "https://[::1]:9000"},
      {"wss://user@h.example/agent", "https://user@h.example"},
      {"wss://user:secret@h.example/agent", "https://user@h.example"},  // never log a password
      {"wss://h.example:/agent", "https://h.example:"},
      {"", ""},
      {"::not a url", ""},
      {"wss://h ost/agent", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::httpSite(c.server), c.want) << c.server;
}

}  // namespace
