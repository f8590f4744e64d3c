// The request header map: names compare in lower case and a later line wins.
#include "workloads/web_headers.h"

#include <gtest/gtest.h>

namespace {

// Set accepts names in any case, but Get matches only the lower-case spelling, so "Cookie" misses
// while "cookie" hits. A name never set reads back as an empty string.
TEST(WebHeaders, LowerCaseNamesLaterLineWins) {
  workloads::webHeaders h;
  h.Set("Accept-Encoding", "gzip");
  h.Set("Cookie", "sid=1");
  h.Set("ACCEPT-encoding", "gzip, deflate");
  EXPECT_EQ(h.Get("accept-encoding"), "gzip, deflate");
  EXPECT_EQ(h.Get("cookie"), "sid=1");
  EXPECT_EQ(h.Get("Cookie"), "") << "lookups take the lower-case name";
  EXPECT_EQ(h.Get("host"), "");

  // After Clear, earlier entries read back empty, and new ones are stored and found again,
  // including a name much longer than the others.
  h.Clear();
  EXPECT_EQ(h.Get("cookie"), "");
  h.Set("Host", "a");
  h.Set("X-Long-Header-Name-Past-Small-Storage", "b");
  EXPECT_EQ(h.Get("host"), "a");
  EXPECT_EQ(h.Get("x-long-header-name-past-small-storage"), "b");
  EXPECT_EQ(h.Get("accept-encoding"), "") << "entries from before Clear are gone";
}

}  // namespace
