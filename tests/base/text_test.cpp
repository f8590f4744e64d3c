// Log-line helpers: duration text, padding by characters, quoting.
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

// Each case pins the exact text for a nanosecond count. Zero prints as "0s". Smaller values use
// the largest unit that keeps a whole part, so 1500 ns prints as "1.5µs". From a minute up, the
// smaller units down to seconds are kept, so 60 s prints as "1m0s".
TEST(FormatDuration, CompactForms) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5µs"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {5'000'000'000, "5s"},
      {10'000'000'000, "10s"},
      {60'000'000'000, "1m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-5'000'000'000, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.ns), c.want) << c.ns;
}

TEST(PadRight, CountsCharactersNotBytes) {
  EXPECT_EQ(base::PadRight("hash-single", 14), "hash-single   ");
  // These four characters take twelve UTF-8 bytes, so two spaces bring the width to six; padding
  // by bytes would add none.
  EXPECT_EQ(base::PadRight("ハッシュ", 6), "ハッシュ  ");
  EXPECT_EQ(base::PadRight("longer-than-fourteen", 14), "longer-than-fourteen");
}

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(base::Quote("Multi"), "\"Multi\"");
  EXPECT_EQ(base::Quote(""), "\"\"");
  // Quote and backslash are escaped, newline becomes \n and byte 0x01 becomes \x01, while the next
  // case shows non-ASCII letters pass through as they are.
  EXPECT_EQ(base::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(base::Quote("日本"), "\"日本\"");
}

}  // namespace
