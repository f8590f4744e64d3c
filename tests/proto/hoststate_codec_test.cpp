// The host state record's file text: exact bytes (indentation, key order,
// mode only when set, the writer's escapes) and reading it back by the
// message reading rules.
#include <gtest/gtest.h>

#include "proto/codec.h"

namespace {

// Builds a time marked Set from whole seconds since the Unix epoch, nanoseconds and a zone offset
// in seconds; in the cases below an offset of 0 is written as "Z" and 9 * 3600 as "+09:00", and
// 120000000 ns appears as the fraction ".12".
proto::Time at(int64_t unixSec, int32_t nsec, int32_t offset) {
  proto::Time t;
  t.Set = true;
  t.UnixSec = unixSec;
  t.Nsec = nsec;
  t.OffsetSec = offset;
  return t;
}

// Each case is checked twice: the exact bytes EncodeHostState writes, then that DecodeHostState on
// those bytes gives back every field.
TEST(HostStateCodec, WritesTheIndentedFileText) {
  struct Case {
    const char* what;
    proto::HostState s;
    const char* want;
  } cases[] = {
      {"new file: empty machine written, no mode",
       {"wss://match.example/ws",
        "ann",
        "",
        {"00112233445566778899aabbccddeeff", at(1793807003, 120000000, 0), ""}},
       "{\n"
       "  \"server\": \"wss://match.example/ws\",\n"
       "  \"name\": \"ann\",\n"
       "  \"machine\": \"\",\n"
       "  \"host\": {\n"
       "    \"session\": \"00112233445566778899aabbccddeeff\",\n"
       "    \"started_at\": \"2026-11-04T15:43:23.12Z\"\n"
       "  }\n"
       "}"},
      {"mode, zone offset, escapes and non-ASCII text",
       {"ws://127.0.0.1:8080/ws?a=1&b=<2>",
        "\xE3\x81\x82\"x\\",
        "desk\n",
        {"ffeeddccbbaa99887766554433221100", at(1793774603, 0, 9 * 3600), "ranked"}},
       "{\n"
       "  \"server\": \"ws://127.0.0.1:8080/ws?a=1\\u0026b=\\u003c2\\u003e\",\n"
       "  \"name\": \"\xE3\x81\x82\\\"x\\\\\",\n"
       "  \"machine\": \"desk\\n\",\n"
       "  \"host\": {\n"
       "    \"session\": \"ffeeddccbbaa99887766554433221100\",\n"
       "    \"started_at\": \"2026-11-04T15:43:23+09:00\",\n"
       "    \"mode\": \"ranked\"\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = proto::EncodeHostState(c.s);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.want);

    auto back = proto::DecodeHostState(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Server, c.s.Server);
    EXPECT_EQ(back->Name, c.s.Name);
    EXPECT_EQ(back->Machine, c.s.Machine);
    EXPECT_EQ(back->Info.Session, c.s.Info.Session);
    EXPECT_EQ(back->Info.Mode, c.s.Info.Mode);
    // Times are compared by their formatted text plus the offset, which covers the instant, the
    // fraction and the written zone together.
    EXPECT_EQ(proto::FormatRFC3339(back->Info.StartedAt), proto::FormatRFC3339(c.s.Info.StartedAt));
    EXPECT_EQ(back->Info.StartedAt.OffsetSec, c.s.Info.StartedAt.OffsetSec);
  }
}

TEST(HostStateCodec, RefusesATimeItCannotWrite) {
  proto::HostState s;
  // Encoding must fail with an error rather than produce text, since an RFC 3339 year has only
  // four digits.
  s.Info.StartedAt = at(400000000000, 0, 0);  // year 14645
  EXPECT_FALSE(proto::EncodeHostState(s).ok());
}

TEST(HostStateCodec, ReadsByTheMessageRules) {
  // Key matching ignores case ("Server", "NAME", "SESSION"), an unknown member such as "other" is
  // skipped whatever it holds, and null leaves a field at its zero value.
  auto r = proto::DecodeHostState(
      R"({"Server":"s","NAME":"n","other":{"x":[1,2]},"machine":null,"host":{"SESSION":"ab","started_at":null}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Server, "s");
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->Machine, "");
  EXPECT_EQ(r->Info.Session, "ab");
  EXPECT_TRUE(r->Info.StartedAt.IsZero());

  // Each must fail: empty text, a truncated object, a top-level array, a member of the wrong type
  // and a time that does not parse.
  for (const char* bad : {"", "{", "[]", R"({"name":1})", R"({"host":"x"})",
                          R"({"host":{"started_at":"yesterday"}})", R"({"host":{"session":7}})"}) {
    EXPECT_FALSE(proto::DecodeHostState(bad).ok()) << bad;
  }
}

}  // namespace
