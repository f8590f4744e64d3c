// The wire codec: exact bytes of every record as written (key order, omit
// rules, numbers, strings, times) and the reading rules (key case, unknown
// keys, nulls, strict number kinds, pairs, hostile input).
#include "proto/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace {

using proto::Msg;

// The largest uint64 checks that seeds, chunk counts and values are written and read as exact
// integers at the top of their range.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Builds a set Time from Unix seconds, nanoseconds and an offset in seconds east of UTC. The
// offset changes only the clock shown: 9 * 3600 prints nine hours later with "+09:00", and a
// negative offset prints "-05:30".
proto::Time utc(int64_t unixSec, int32_t nsec = 0, int32_t offset = 0) {
  proto::Time t;
  t.Set = true;
  t.UnixSec = unixSec;
  t.Nsec = nsec;
  t.OffsetSec = offset;
  return t;
}

// Fills every Hello member except Sockets, Machine and Host. With those left at their defaults,
// the encoder omits their keys, so kHelloJSON is the exact text of hello("ann").
proto::Hello hello(std::string name) {
  proto::Hello h;
  h.Version = 8;
  h.Name = std::move(name);
  h.OS = "windows";
  h.Arch = "amd64";
  h.NumCPU = 8;
  h.CPU = "Model X";
  h.Threads = 8;
  h.Bench = "hash-single=hash/v1";
  h.Go = "gcc12.2.0";
  h.Rev = "abc123";
  return h;
}

// The bytes Encode writes for hello("ann"), in the encoder's key order. Several expected messages
// below are built by splicing this text in.
const char kHelloJSON[] =
    R"({"version":8,"name":"ann","os":"windows","arch":"amd64","num_cpu":8,"cpu":"Model X",)"
    R"("threads":8,"bench":"hash-single=hash/v1","go":"gcc12.2.0","rev":"abc123"})";

// Uses EXPECT rather than ASSERT, so a failed encode is recorded but still returns a value. The
// empty string it returns then also fails the caller's comparison.
std::string encodeOK(const Msg& m) {
  auto r = proto::Encode(m);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : "";
}

// Plain decimal is used from 1e-6 up to below 1e21; outside that range the exponent form with a
// signed exponent is used. In every case the output has the fewest digits that read back to the
// same double, padded with zeros in plain form. For example, 999999999999999868928 becomes
// 9999999999999999 followed by zeros, and the literal 9007199254740993.0 is already the double
// 2^53, so it prints as ...992.
TEST(FormatNumber, ShortestDigitsInTheProtocolsNotation) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {1.2345678e-6, "0.0000012345678"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  // Negative zero keeps its sign ("-0") so that it survives a round trip.
  for (const auto& c : cases) {
    auto r = proto::FormatNumber(c.v);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
  // JSON has no notation for NaN or the infinities, so FormatNumber returns an error instead of
  // text.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_FALSE(proto::FormatNumber(bad).ok()) << bad;
  }
}

// Against an independent formatter: an ECMAScript engine's number text
// follows the same notation (see testdata/gen_numbers.js).
TEST(FormatNumber, AgreesWithAnIndependentFormatter) {
  // Each case pairs a raw IEEE 754 bit pattern with the expected text, taken from the included
  // table.
  struct Case {
    uint64_t bits;
    const char* want;
  } cases[] = {
#include "proto/testdata/numbers.inc"
  };
  for (const auto& c : cases) {
    double d;
    // memcpy reinterprets the 64 bits as a double without breaking aliasing rules.
    std::memcpy(&d, &c.bits, 8);
    auto r = proto::FormatNumber(d);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
}

// Every finite double written by us reads back to the same bits, through the
// whole message path.
TEST(FormatNumber, RoundTripsThroughTheCodec) {
  // The fixed seed makes every run draw the same 3000 patterns, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    // On every third draw, the mask keeps the sign and mantissa and ANDs the exponent field with a
    // value from 990 to 1069. The exponent field is then at most 1069, which moves these draws
    // toward small and moderate magnitudes, including subnormals.
    if (i % 3 == 0) bits &= 0x800FFFFFFFFFFFFFull | (uint64_t(rng() % 80 + 990) << 52);
    double d;
    std::memcpy(&d, &bits, 8);
    // Non-finite values are skipped because Encode refuses them, as
    // RefusesNaNAndInfinitiesAnywhere checks.
    if (!std::isfinite(d)) continue;
    Msg m;
    m.Type = "progress";
    m.Progress.emplace();
    m.Progress->Tele.emplace();
    // MHz is an optional telemetry double, so the value goes through the whole nested progress
    // record, not just FormatNumber.
    m.Progress->Tele->MHz = d;
    auto text = proto::Encode(m);
    ASSERT_TRUE(text.ok());
    auto back = proto::Decode(*text);
    ASSERT_TRUE(back.ok()) << *text;
    ASSERT_TRUE(back->Progress && back->Progress->Tele && back->Progress->Tele->MHz) << *text;
    double got = *back->Progress->Tele->MHz;
    // Comparing bytes tells -0 from 0, which operator== would treat as equal.
    EXPECT_EQ(std::memcmp(&got, &d, 8), 0) << *text;
  }
}

// Each case builds a message and gives the exact text it must encode to. The loop also decodes
// that text and checks that re-encoding gives the same bytes. Omission differs by member: some
// empty lists are written as null, some as [], and some are left out.
TEST(Encode, RecordsInKeyOrderWithOmitRules) {
  struct Case {
    const char* name;
    // A factory, so each message is built fresh inside the loop.
    std::function<Msg()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello of a plain agent: no sockets 0, machine or host",
       [] {
         Msg m;
         m.Type = "hello";
         m.Hello = hello("ann");
         return m;
       },
       std::string(R"({"type":"hello","hello":)") + kHelloJSON + "}"},
      {"hello of a standing host",
       [] {
         Msg m;
         m.Type = "hello";
         m.Hello = hello("ann");
         m.Hello->Sockets = 2;
         m.Hello->Machine = "desk";
         // HostInfo is session, start time, mode. The half second prints as ".5" because trailing
         // zeros of the fraction are trimmed.
         m.Hello->Host = proto::HostInfo{"00112233445566778899aabbccddeeff",
                                         utc(1793807003, 500000000), "ranked"};
         return m;
       },
       R"({"type":"hello","hello":{"version":8,"name":"ann","os":"windows","arch":"amd64","num_cpu":8,)"
       R"("sockets":2,"cpu":"Model X","threads":8,"bench":"hash-single=hash/v1","go":"gcc12.2.0",)"
       R"("rev":"abc123","machine":"desk","host":{"session":"00112233445566778899aabbccddeeff",)"
       R"("started_at":"2026-11-04T15:43:23.5Z","mode":"ranked"}}})"},
      {"host info without mode and with the zero time",
       [] {
         Msg m;
         m.Type = "hello";
         // A Hello with all defaults still writes every key that is never omitted, each with its
         // zero value.
         m.Hello.emplace();
         // An empty Host omits mode, but started_at is still written as the zero time's text.
         m.Hello->Host.emplace();
         return m;
       },
       R"({"type":"hello","hello":{"version":0,"name":"","os":"","arch":"","num_cpu":0,"cpu":"",)"
       R"("threads":0,"bench":"","go":"","rev":"","host":{"session":"","started_at":"0001-01-01T00:00:00Z"}}})"},
      {"live match: events null when empty, no ghost, no ranked, ranks pair of nulls",
       [] {
         Msg m;
         m.Type = "match";
         m.Match.emplace();
         m.Match->ID = 42;
         m.Match->You = 1;
         // Players holds two entries. The expected text writes empty Events as null, leaves out
         // ghost and ranked, writes lead_in_ns even at zero, and writes both empty Ranks as null.
         m.Match->Players = {hello("ann"), hello("ann")};
         m.Match->Duration = 3000000000;
         m.Match->Runs = 2;
         return m;
       },
       std::string(R"({"type":"match","match":{"id":42,"you":1,"players":[)") + kHelloJSON + "," +
           kHelloJSON +
           R"(],"events":null,"duration_ns":3000000000,"runs":2,"lead_in_ns":0,"ranks":[null,null]}})"},
      {"ghost match with events, ranked, one rank",
       [] {
         Msg m;
         m.Type = "match";
         m.Match.emplace();
         m.Match->Players = {hello("ann"), hello("ann")};
         m.Match->Events = {{"hash-single", "single", "hash"}, {"hash-multi", "multi", "hash"}};
         // GhostInfo is player, match id, recorded time. The Unix epoch with a +9 hour offset
         // prints as 09:00 local with "+09:00".
         m.Match->Ghost = proto::GhostInfo{1, 7, utc(0, 0, 9 * 3600)};
         m.Match->LeadIn = -5;
         m.Match->Ranked = true;
         // Only the second rank is set, so the ranks pair reads [null, {...}].
         m.Match->Ranks[1] = proto::Rank{"gold", "B", 12.5, 300, 4};
         return m;
       },
       std::string(R"({"type":"match","match":{"id":0,"you":0,"players":[)") + kHelloJSON + "," +
           kHelloJSON +
           R"(],"events":[{"name":"hash-single","mode":"single","kind":"hash"},)"
           R"({"name":"hash-multi","mode":"multi","kind":"hash"}],"duration_ns":0,"runs":0,)"
           R"("ghost":{"player":1,"match_id":7,"recorded_at":"1970-01-01T09:00:00+09:00"},)"
           R"("lead_in_ns":-5,"ranked":true,"ranks":[null,{"tier":"gold","league":"B","score":12.5,)"
           R"("rp":300,"ranked_matches":4}]}})"},
      {"start with the largest seed",
       [] {
         Msg m;
         m.Type = "start";
         // Start is event, seed, duration, runs. The seed is the uint64 maximum and must print as
         // the exact integer, not a rounded double.
         m.Start = proto::Start{{"hash-single", "single", "hash"}, kMaxU64, 1000000000, 3};
         return m;
       },
       R"({"type":"start","start":{"event":{"name":"hash-single","mode":"single","kind":"hash"},)"
       R"("seed":18446744073709551615,"duration_ns":1000000000,"runs":3}})"},
      {"progress before any telemetry",
       [] {
         Msg m;
         m.Type = "progress";
         // 2^63 chunks is beyond int64, so the expected text shows chunks written on an unsigned
         // path. A missing Tele drops the "tele" key.
         m.Progress =
             proto::Progress{"hash-single", 1, 9223372036854775808ull, 100000000, std::nullopt};
         return m;
       },
       R"({"type":"progress","progress":{"event":"hash-single","run":1,"chunks":9223372036854775808,)"
       R"("elapsed_ns":100000000}})"},
      {"progress with some telemetry: absent left out, 0 written",
       [] {
         Msg m;
         m.Type = "progress";
         // In Tele, a present zero CPU is written as "cpu":0 while the absent middle member is
         // left out.
         m.Progress = proto::Progress{"e", 0, 0, 0, proto::Tele{0.0, std::nullopt, 45.5}};
         return m;
       },
       R"({"type":"progress","progress":{"event":"e","run":0,"chunks":0,"elapsed_ns":0,)"
       R"("tele":{"cpu":0,"temp_c":45.5}}})"},
      {"progress with an empty telemetry record",
       [] {
         Msg m;
         m.Type = "progress";
         // A present Tele whose members are all absent still writes "tele":{}. Presence of the
         // record is kept apart from the presence of its members.
         m.Progress = proto::Progress{"e", 0, 0, 0, proto::Tele{}};
         return m;
       },
       R"({"type":"progress","progress":{"event":"e","run":0,"chunks":0,"elapsed_ns":0,"tele":{}}})"},
      {"done",
       [] {
         Msg m;
         m.Type = "done";
         m.Event = "hash-single";
         return m;
       },
       R"({"type":"done","event":"hash-single"})"},
      {"result of an event without runs: runs null",
       [] {
         Msg m;
         m.Type = "result";
         // An empty runs list is written as null.
         m.Result = proto::Result{"hash-single", {}};
         return m;
       },
       R"({"type":"result","result":{"event":"hash-single","runs":null}})"},
      {"result: values [] when empty, telemetry left out when empty, written when present",
       [] {
         Msg m;
         m.Type = "result";
         m.Result.emplace();
         m.Result->Event = "hash-single";
         // The first run keeps its zero counts and empty lists. It shows "rate":0, "values":[]
         // (never null) and no "telemetry" key at all.
         bench::RunResult a;
         a.Workload = "hash/v1";
         a.Seed = kMaxU64;
         a.Duration = 1000000000;
         a.Elapsed = 1000000123;
         a.FinalHash = std::string(64, 'a');
         bench::RunResult b = a;
         b.Run = 1;
         b.Threads = 2;
         b.Chunks = 3;
         // This rate needs all 17 significant digits to read back to the same double.
         b.Rate = 2.9999996310000454;
         b.Values = {0, 9223372036854775808ull, kMaxU64};
         // Per the expected text, a Reading writes at_ns always, then each present optional, so
         // the first reading has cpu_pct and clock_mhz:0 and the second has only at_ns.
         b.Telemetry = {telemetry::Reading{500000000, 12.5, std::nullopt, 0.0},
                        telemetry::Reading{-1, std::nullopt, std::nullopt, std::nullopt}};
         m.Result->Runs = {a, b};
         return m;
       },
       R"({"type":"result","result":{"event":"hash-single","runs":[{"workload":"hash/v1",)"
       R"("seed":18446744073709551615,"run":0,"threads":0,"duration_ns":1000000000,"elapsed_ns":1000000123,)"
       R"("chunks":0,"rate":0,"final_hash":")" +
           std::string(64, 'a') +
           R"(","values":[]},)"
           R"({"workload":"hash/v1","seed":18446744073709551615,"run":1,"threads":2,"duration_ns":1000000000,)"
           R"("elapsed_ns":1000000123,"chunks":3,"rate":2.9999996310000454,"final_hash":")" +
           std::string(64, 'a') +
           R"(","values":[0,9223372036854775808,18446744073709551615],)"
           R"("telemetry":[{"at_ns":500000000,"cpu_pct":12.5,"clock_mhz":0},{"at_ns":-1}]}]}})"},
      {"error",
       [] {
         Msg m;
         m.Type = "error";
         m.Error = "unknown event";
         return m;
       },
       R"({"type":"error","error":"unknown event"})"},
      {"search without and with mode",
       [] {
         Msg m;
         m.Type = "search";
         // An empty mode leaves the "mode" key out of a search.
         m.Search = proto::SearchReq{3000000000, 2, ""};
         return m;
       },
       R"({"type":"search","search":{"duration_ns":3000000000,"runs":2}})"},
      {"search with mode",
       [] {
         Msg m;
         m.Type = "search";
         m.Search = proto::SearchReq{0, 0, "ranked"};
         return m;
       },
       R"({"type":"search","search":{"duration_ns":0,"runs":0,"mode":"ranked"}})"},
      {"verdict: embedded members after players, events null when empty",
       [] {
         Msg m;
         m.Type = "verdict";
         // The members of V (events, points, margin_sum_percent, winner, by) are written flat
         // inside the verdict object after id and players, not under a key of their own.
         m.Verdict.emplace();
         m.Verdict->ID = 9;
         m.Verdict->Players = {"ann", "bob"};
         m.Verdict->V.Points = {2, 0};
         m.Verdict->V.Margins = {12.5, -12.5};
         m.Verdict->V.Winner = -1;
         m.Verdict->V.By = "points";
         return m;
       },
       R"({"type":"verdict","verdict":{"id":9,"players":["ann","bob"],"events":null,"points":[2,0],)"
       R"("margin_sum_percent":[12.5,-12.5],"winner":-1,"by":"points"}})"},
      {"verdict with event scores",
       [] {
         Msg m;
         m.Type = "verdict";
         m.Verdict.emplace();
         // EventScore is event, rate pair, errors pair, winner, margin. A margin of 1e-7 falls
         // below the plain-decimal range and prints as "1e-7".
         m.Verdict->V.Events = {
             match::EventScore{"hash-single", {1.5, 0}, {"", "bad hash"}, -1, 1e-7}};
         return m;
       },
       R"({"type":"verdict","verdict":{"id":0,"players":["",""],"events":[{"event":"hash-single",)"
       R"("rate":[1.5,0],"errors":["","bad hash"],"winner":-1,"margin_percent":1e-7}],"points":[0,0],)"
       R"("margin_sum_percent":[0,0],"winner":0,"by":""}})"},
      {"server-side members: score, lobby, events, ghost_wait_s",
       [] {
         Msg m;
         // The type "x" matches no payload, yet score, lobby, events and ghost_wait_s are still
         // written. The type does not choose which members are encoded. In a lobby entry, busy and
         // searching are always written, while search_left_ms and mode are left out when zero or
         // empty.
         m.Type = "x";
         m.Score = match::EventScore{"e", {0, 0}, {"", ""}, 0, 0};
         proto::LobbyEntry a;
         a.ID = 1;
         a.Hello = hello("ann");
         proto::LobbyEntry b;
         b.Busy = true;
         b.Searching = true;
         b.SearchLeftMs = 1500;
         b.Mode = "live";
         b.Hello = hello("ann");
         m.Lobby = {a, b};
         m.Events = {{"a", "single", "hash"}};
         m.GhostWaitS = 30;
         return m;
       },
       std::string(R"({"type":"x","score":{"event":"e","rate":[0,0],"errors":["",""],"winner":0,)"
                   R"("margin_percent":0},"lobby":[{"id":1,"hello":)") +
           kHelloJSON + R"(,"busy":false,"searching":false},{"id":0,"hello":)" + kHelloJSON +
           R"(,"busy":true,"searching":true,"search_left_ms":1500,"mode":"live"}],)"
           R"("events":[{"name":"a","mode":"single","kind":"hash"}],"ghost_wait_s":30})"},
      {"empty message keeps only its type", [] { return Msg{}; }, R"({"type":""})"},
  };
  // Encode ends every message with a line feed, so the expected text gains "\n" here.
  for (const auto& c : cases) {
    EXPECT_EQ(encodeOK(c.make()), c.want + "\n") << c.name;
    // What we write reads back to a message that writes the same bytes.
    auto back = proto::Decode(c.want);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(encodeOK(*back), c.want + "\n") << c.name << " (round trip)";
  }
}

// One non-finite double anywhere makes the whole Encode fail; the member is not dropped.
TEST(Encode, RefusesNaNAndInfinitiesAnywhere) {
  const double nan = std::nan("");
  // Each spoiler places one bad value in a different record. emplace() returns a reference, so the
  // chains build nested records in place.
  std::vector<std::function<void(Msg&)>> spoil = {
      [&](Msg& m) { m.Progress.emplace().Tele.emplace().CPU = nan; },
      [&](Msg& m) { m.Progress.emplace().Tele.emplace().TempC = HUGE_VAL; },
      [&](Msg& m) {
        bench::RunResult r;
        r.Rate = nan;
        m.Result.emplace().Runs.push_back(r);
      },
      [&](Msg& m) {
        bench::RunResult r;
        r.Telemetry.push_back({0, -HUGE_VAL, std::nullopt, std::nullopt});
        m.Result.emplace().Runs.push_back(r);
      },
      [&](Msg& m) { m.Verdict.emplace().V.Margins[1] = nan; },
      [&](Msg& m) { m.Score.emplace().Margin = HUGE_VAL; },
      [&](Msg& m) {
        m.Match.emplace().Ranks[0] = proto::Rank{"", "", nan, 0, 0};
      },
  };
  // Each spoiler starts from a fresh message, so only one bad value is present at a time. The
  // index in the failure message names the spoiler.
  for (size_t i = 0; i < spoil.size(); ++i) {
    Msg m;
    m.Type = "result";
    spoil[i](m);
    EXPECT_FALSE(proto::Encode(m).ok()) << i;
  }
}

TEST(Encode, StringsEscapedConservatively) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string without its quotes
  } cases[] = {
      {"plain text", "plain text"},
      {"q\" b\\ s/", "q\\\" b\\\\ s/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"<a href=x&y>", "\\u003ca href=x\\u0026y\\u003e"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"日本語 é \U0001F600", "日本語 é \U0001F600"},
      // Malformed UTF-8: one replacement per byte that starts no valid sequence.
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xe6\x97", "\\ufffd\\ufffd"},                        // truncated at the end
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
  };
  // The string is carried in the error member, so the expected text is the full message with its
  // trailing line feed.
  for (const auto& c : cases) {
    Msg m;
    m.Type = "error";
    m.Error = c.in;
    EXPECT_EQ(encodeOK(m), R"({"type":"error","error":")" + c.want + "\"}\n") << c.want;
  }
}

// Offsets print as "Z" or ±hh:mm. The fraction prints with at most nine digits and no trailing
// zeros. The unset Time prints as the year-one instant, and parsing that text gives back Set ==
// false. The loop checks all four fields after the round trip.
TEST(Time, FormatsRFC3339) {
  struct Case {
    proto::Time t;
    const char* want;
  } cases[] = {
      {proto::Time{}, "0001-01-01T00:00:00Z"},
      {utc(0), "1970-01-01T00:00:00Z"},
      {utc(1793807003), "2026-11-04T15:43:23Z"},
      {utc(1793807003, 500000000, 9 * 3600), "2026-11-05T00:43:23.5+09:00"},
      {utc(1793807003, 123456789), "2026-11-04T15:43:23.123456789Z"},
      {utc(1793807003, 1), "2026-11-04T15:43:23.000000001Z"},
      {utc(1793807003, 120000000, -(5 * 3600 + 30 * 60)), "2026-11-04T10:13:23.12-05:30"},
      {utc(-1), "1969-12-31T23:59:59Z"},
      {utc(951782400), "2000-02-29T00:00:00Z"},
      {utc(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  // Parsing must restore the offset as well as the instant, because the formatted text carries it.
  for (const auto& c : cases) {
    EXPECT_EQ(proto::FormatRFC3339(c.t), c.want);
    auto back = proto::ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->Set, c.t.Set) << c.want;
    EXPECT_EQ(back->UnixSec, c.t.UnixSec) << c.want;
    EXPECT_EQ(back->Nsec, c.t.Nsec) << c.want;
    EXPECT_EQ(back->OffsetSec, c.t.OffsetSec) << c.want;
  }
}

// The calendar against an independent one (see testdata/gen_times.py).
TEST(Time, AgreesWithAnIndependentCalendar) {
  // Rows come from the included table, already split into seconds, nanoseconds and offset.
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* want;
  } cases[] = {
#include "proto/testdata/times.inc"
  };
  // Each row is checked both ways, formatting and then parsing, with the offset kept.
  for (const auto& c : cases) {
    EXPECT_EQ(proto::FormatRFC3339(utc(c.sec, c.nsec, c.offset)), c.want);
    auto back = proto::ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->UnixSec, c.sec) << c.want;
    EXPECT_EQ(back->Nsec, c.nsec) << c.want;
    EXPECT_EQ(back->OffsetSec, c.offset) << c.want;
  }
}

TEST(Time, ParsesLeniencyAndRefusals) {
  // Lowercase "t" and "z" are accepted. Fraction digits past nine are cut off, not rounded:
  // .1234567891 keeps 123456789.
  auto t = proto::ParseRFC3339("2026-11-04t15:43:23.1234567891z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Nsec, 123456789);  // digits beyond the nanosecond dropped
  EXPECT_EQ(t->UnixSec, 1793807003);
  // The year-one instant shown at another offset still counts as zero, so IsZero looks at the
  // instant and not at the clock fields.
  t = proto::ParseRFC3339("0001-01-01T09:00:00+09:00");  // the zero instant elsewhere
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());

  // Each refusal breaks one rule: missing time or offset, a space separator, an impossible month,
  // a Feb 29 in a non-leap year, an hour 24, a minute or second 60, a dot without digits, an
  // offset hour 24 or no colon, trailing text, a leading sign, or a one-digit field.
  for (const char* bad :
       {"", "2026-11-04", "2026-11-04T15:43:23", "2026-11-04 15:43:23Z", "2026-13-04T15:43:23Z",
        "2026-02-29T15:43:23Z", "2026-11-04T24:00:00Z", "2026-11-04T15:60:00Z",
        "2026-11-04T15:43:60Z", "2026-11-04T15:43:23.Z", "2026-11-04T15:43:23+24:00",
        "2026-11-04T15:43:23+0900", "2026-11-04T15:43:23Zx", "+2026-11-04T15:43:23Z",
        "2026-1-04T15:43:23Z"}) {
    EXPECT_FALSE(proto::ParseRFC3339(bad).ok()) << bad;
  }
}

// Encode fails when a time's year cannot be written in four digits.
TEST(Time, YearsBeyondFourDigitsAreNotWritten) {
  Msg m;
  m.Type = "hello";
  // This is one second after the largest time accepted in FormatsRFC3339.
  m.Hello.emplace().Host.emplace().StartedAt = utc(253402300800);  // 10000-01-01
  EXPECT_FALSE(proto::Encode(m).ok());
  // This yields a negative year, which four unsigned digits cannot show.
  m.Hello->Host->StartedAt = utc(-62167219201);  // one second before year 0
  EXPECT_FALSE(proto::Encode(m).ok());
}

// Decoding: each case is a message and either a check of the result or a
// refusal (expect == nullptr).
TEST(Decode, ReadingRules) {
  // expect checks a decoded message; nullptr means Decode must fail.
  struct Case {
    const char* name;
    std::string in;
    std::function<void(const Msg&)> expect;
  };
  // Reading rules: any missing key or null gives the zero value or an absent optional. Unknown
  // keys are skipped whatever they hold. Double members take any JSON number in range, and an
  // underflow becomes a signed zero. Malformed UTF-8 becomes one U+FFFD per bad byte. Escaped
  // surrogate pairs combine into one code point. White space around the value is allowed. Arrays
  // nested 30 deep under an unknown key are accepted, and 40 deep is refused.
  const std::vector<Case> cases = {
      {"keys in any letter case",
       R"({"TYPE":"start","Start":{"Event":{"NAME":"hash-single","Mode":"single","kInD":"hash"},)"
       R"("SEED":18446744073709551615,"Duration_NS":7,"RUNS":2}})",
       [](const Msg& m) {
         // Key matching folds ASCII letter case only. In the next case, keys that differ by a
         // non-ASCII character or a trailing space match nothing, so Type stays empty.
         EXPECT_EQ(m.Type, "start");
         ASSERT_TRUE(m.Start);
         EXPECT_EQ(m.Start->Event, (match::Event{"hash-single", "single", "hash"}));
         EXPECT_EQ(m.Start->Seed, kMaxU64);
         EXPECT_EQ(m.Start->Duration, 7);
         EXPECT_EQ(m.Start->Runs, 2);
       }},
      {"keys that differ beyond ASCII case are unknown",
       "{\"typ\xC3\xA9\":\"x\",\"type \":\"y\",\"t\xC4\xB1pe\":\"z\"}",
       [](const Msg& m) { EXPECT_EQ(m.Type, ""); }},
      {"unknown keys of any shape ignored, even unreadable numbers",
       R"({"zzz":{"a":[1,2,{"b":null}]},"type":"notice","x":1e400,"y":-5.5,"error":"hi","n":18446744073709551616})",
       [](const Msg& m) {
         // The skipped keys held 1e400 and 2^64, which a known member would refuse, so unknown
         // values are not checked.
         EXPECT_EQ(m.Type, "notice");
         EXPECT_EQ(m.Error, "hi");
       }},
      {"missing keys and nulls give zero values",
       R"({"type":null,"start":{"event":null,"seed":null},"match":{"players":null,"events":null,)"
       R"("ghost":null,"ranks":[null,null],"ranked":null},"error":null,"lobby":null,"progress":{"tele":{"cpu":null}}})",
       [](const Msg& m) {
         // "tele":{"cpu":null} keeps the Tele record present but its CPU absent. Hello is absent
         // simply because its key never appears.
         EXPECT_EQ(m.Type, "");
         ASSERT_TRUE(m.Start);
         EXPECT_EQ(m.Start->Seed, 0u);
         EXPECT_EQ(m.Start->Event.Name, "");
         ASSERT_TRUE(m.Match);
         EXPECT_TRUE(m.Match->Events.empty());
         EXPECT_FALSE(m.Match->Ghost);
         EXPECT_FALSE(m.Match->Ranks[0] || m.Match->Ranks[1]);
         EXPECT_FALSE(m.Hello);
         ASSERT_TRUE(m.Progress && m.Progress->Tele);
         EXPECT_FALSE(m.Progress->Tele->CPU);
       }},
      {"a null payload is an absent payload", R"({"type":"match","match":null})",
       [](const Msg& m) { EXPECT_FALSE(m.Match); }},
      {"top-level null is an empty message", "null", [](const Msg& m) { EXPECT_EQ(m.Type, ""); }},
      {"match with ghost, time offset kept, ranks with one null",
       R"({"type":"match","match":{"id":3,"you":1,"players":[{"name":"a","host":{"session":"s"}},{"name":"b"}],)"
       R"("ghost":{"player":0,"match_id":12,"recorded_at":"2026-11-04T15:43:23.25+09:00"},)"
       R"("ranks":[{"score":1},null],"ranked":true}})",
       [](const Msg& m) {
         // Player records with only some keys fill the rest with zero values. The ghost time keeps
         // its +09:00 offset, so it formats back to the same text.
         ASSERT_TRUE(m.Match);
         EXPECT_EQ(m.Match->Players[1].Name, "b");
         ASSERT_TRUE(m.Match->Players[0].Host);
         EXPECT_EQ(m.Match->Players[0].Host->Session, "s");
         ASSERT_TRUE(m.Match->Ghost);
         EXPECT_EQ(m.Match->Ghost->MatchID, 12);
         EXPECT_EQ(proto::FormatRFC3339(m.Match->Ghost->RecordedAt),
                   "2026-11-04T15:43:23.25+09:00");
         ASSERT_TRUE(m.Match->Ranks[0]);
         EXPECT_EQ(m.Match->Ranks[0]->Score, 1.0);
         EXPECT_FALSE(m.Match->Ranks[1]);
         EXPECT_TRUE(m.Match->Ranked);
       }},
      {"verdict members read from the level of id and players",
       R"({"type":"verdict","verdict":{"id":5,"players":["ann","bob"],"events":[{"event":"hash-single",)"
       R"("rate":[10,12.5],"errors":["","late"],"winner":1,"margin_percent":25}],"points":[0,1],)"
       R"("margin_sum_percent":[-25,25],"winner":1,"by":"points"}})",
       [](const Msg& m) {
         // Verdict members sit beside id and players in the input and are read into V.
         ASSERT_TRUE(m.Verdict);
         const auto& v = *m.Verdict;
         EXPECT_EQ(v.ID, 5);
         EXPECT_EQ(v.Players[1], "bob");
         ASSERT_EQ(v.V.Events.size(), 1u);
         EXPECT_EQ(v.V.Events[0].Rate[1], 12.5);
         EXPECT_EQ(v.V.Events[0].Errors[1], "late");
         EXPECT_EQ(v.V.Events[0].Winner, 1);
         EXPECT_EQ(v.V.Events[0].Margin, 25.0);
         EXPECT_EQ(v.V.Points[1], 1);
         EXPECT_EQ(v.V.Margins[0], -25.0);
         EXPECT_EQ(v.V.Winner, 1);
         EXPECT_EQ(v.V.By, "points");
       }},
      {"uint64 range both ends and int64 negatives",
       R"({"start":{"seed":0,"duration_ns":-9223372036854775808,"runs":-1},)"
       R"("result":{"runs":[{"values":[18446744073709551615,9223372036854775808,0],"chunks":18446744073709551615}]}})",
       [](const Msg& m) {
         // int64's minimum and -1 are accepted for signed members. No "type" key is needed to read
         // payloads.
         EXPECT_EQ(m.Start->Duration, std::numeric_limits<int64_t>::min());
         EXPECT_EQ(m.Start->Runs, -1);
         const auto& r = m.Result->Runs.at(0);
         EXPECT_EQ(r.Values, (std::vector<uint64_t>{kMaxU64, 9223372036854775808ull, 0}));
         EXPECT_EQ(r.Chunks, kMaxU64);
       }},
      {"number members take any JSON number",
       R"({"progress":{"tele":{"cpu":1,"mhz":18446744073709551615,"temp_c":-1e-400}},)"
       R"("score":{"margin_percent":-9223372036854775808,"rate":[1e2,0.1]}})",
       [](const Msg& m) {
         // 2^64-1 has no exact double and rounds to 2^64. -1e-400 underflows to negative zero and
         // is accepted, while an overflow such as 1e400 is refused.
         EXPECT_EQ(*m.Progress->Tele->CPU, 1.0);
         EXPECT_EQ(*m.Progress->Tele->MHz, 18446744073709551616.0);
         EXPECT_EQ(*m.Progress->Tele->TempC, 0.0);
         EXPECT_TRUE(std::signbit(*m.Progress->Tele->TempC));
         EXPECT_EQ(m.Score->Margin, -9223372036854775808.0);
         EXPECT_EQ(m.Score->Rate[0], 100.0);
         EXPECT_EQ(m.Score->Rate[1], 0.1);
       }},
      {"malformed UTF-8 in a received string becomes U+FFFD",
       "{\"type\":\"notice\",\"error\":\"a\xff\xc0\xafz\"}",
       [](const Msg& m) { EXPECT_EQ(m.Error, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"); }},
      {"escapes decoded", R"({"error":"\u003c\u00e9\ud83d\ude00\n"})",
       [](const Msg& m) { EXPECT_EQ(m.Error, "<é\U0001F600\n"); }},
      {"surrounding white space and the line feed", " {\"type\":\"x\"}\n",
       [](const Msg& m) { EXPECT_EQ(m.Type, "x"); }},
      {"nesting within the limit in an unknown key",
       "{\"a\":" + std::string(30, '[') + std::string(30, ']') + "}", [](const Msg&) {}},

      // Refusals.
      {"uint64: 5.0", R"({"start":{"seed":5.0}})", nullptr},
      {"uint64: 1e2", R"({"start":{"seed":1e2}})", nullptr},
      {"uint64: 2^64", R"({"start":{"seed":18446744073709551616}})", nullptr},
      {"uint64: -1", R"({"start":{"seed":-1}})", nullptr},
      {"uint64 list element: -1", R"({"result":{"runs":[{"values":[1,-1]}]}})", nullptr},
      {"uint64: a string", R"({"progress":{"chunks":"1"}})", nullptr},
      {"int: fraction", R"({"start":{"runs":1.5}})", nullptr},
      {"int: 2.0", R"({"match":{"you":2.0}})", nullptr},
      {"int: above int64", R"({"start":{"duration_ns":9223372036854775808}})", nullptr},
      {"int: below int64", R"({"start":{"duration_ns":-9223372036854775809}})", nullptr},
      {"int: true", R"({"ghost_wait_s":true})", nullptr},
      {"number: out of range", R"({"progress":{"tele":{"cpu":1e400}}})", nullptr},
      {"number: a string", R"({"score":{"margin_percent":"1"}})", nullptr},
      {"string: a number", R"({"type":5})", nullptr},
      {"string: an object", R"({"error":{}})", nullptr},
      {"bool: a number", R"({"match":{"ranked":1}})", nullptr},
      {"record: an array", R"({"start":[]})", nullptr},
      {"record: a string", R"({"hello":"x"})", nullptr},
      {"list: an object", R"({"match":{"events":{}}})", nullptr},
      {"list element: a string", R"({"match":{"events":["hash-single"]}})", nullptr},
      {"pair: one element", R"({"verdict":{"players":["ann"]}})", nullptr},
      {"pair: three elements", R"({"verdict":{"points":[1,2,3]}})", nullptr},
      {"pair: an object", R"({"match":{"players":{}}})", nullptr},
      {"pair element: wrong type", R"({"verdict":{"margin_sum_percent":[1,"2"]}})", nullptr},
      {"time: not RFC 3339", R"({"match":{"ghost":{"recorded_at":"yesterday"}}})", nullptr},
      {"time: empty", R"({"hello":{"host":{"started_at":""}}})", nullptr},
      {"time: a number", R"({"hello":{"host":{"started_at":0}}})", nullptr},
      {"wrong case key with a wrong type", R"({"START":{"SEED":-2}})", nullptr},
      {"top level: an array", R"([{"type":"x"}])", nullptr},
      {"top level: a string", R"("x")", nullptr},
      {"empty input", "", nullptr},
      {"two objects", R"({"type":"a"}{"type":"b"})", nullptr},
      {"truncated", R"({"type":"a")", nullptr},
      {"trailing comma", R"({"type":"a",})", nullptr},
      {"comment", R"({"type":"a"/*x*/})", nullptr},
      {"lone surrogate escape", R"({"error":"\ud800"})", nullptr},
      {"nesting beyond the limit", "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}",
       nullptr},
      {"hostile nesting", std::string(200000, '['), nullptr},
  };
  // Refusals: uint64 members take only plain integers from 0 to 2^64-1, so 5.0, 1e2, negatives and
  // strings fail. Signed members refuse fractions, 2.0, out-of-range values and booleans. Pairs
  // need exactly two elements of the right type. Times must be RFC 3339 strings. A wrong-case key
  // still gets its type checked. The top level must be an object or null, and only one value with
  // no trailing comma or comment is allowed. A lone surrogate escape is refused, and deep nesting
  // is refused without exhausting the stack.
  for (const auto& c : cases) {
    auto r = proto::Decode(c.in);
    if (c.expect == nullptr) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    // The error text is printed so an unexpected refusal shows its reason.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    c.expect(*r);
  }
}

TEST(Decode, ErrorNamesWhereTheMessageWentWrong) {
  // The second run's second value is negative, so the error must give the path with zero-based
  // indexes.
  auto r = proto::Decode(R"({"result":{"runs":[{"values":[1,2]},{"values":[3,-4]}]}})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("result.runs[1].values[1]"), std::string::npos)
      << r.error().message();
  // Text from the peer is quoted, so it cannot start a line of its own in a log.
  r = proto::Decode(R"({"match":{"ghost":{"recorded_at":"x\n2026/01/01 00:00:00 fake"}}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
}

// Damaged messages never crash the reader; what it accepts writes again.
TEST(Decode, SurvivesMutatedInput) {
  // The starting message touches pairs, nested lists, times with offsets, the zero time, a uint64
  // maximum, non-ASCII text and an exponent number, so mutations hit many reading paths.
  const std::string seed =
      R"({"type":"verdict","verdict":{"id":5,"players":["ann","bob"],"events":[{"event":"hash-single",)"
      R"("rate":[10,12.5],"errors":["","late"],"winner":1,"margin_percent":25}],"points":[0,1],)"
      R"("margin_sum_percent":[-25,25],"winner":1,"by":"points"},"match":{"players":[{"host":)"
      R"({"started_at":"2026-11-04T15:43:23.25+09:00"}},{}],"ghost":{"recorded_at":"0001-01-01T00:00:00Z"}},)"
      R"("start":{"seed":18446744073709551615,"event":{"name":"xé"}},"progress":{"tele":{"cpu":1e-7}}})";
  // The unmutated message must decode, or every later refusal would prove nothing.
  ASSERT_TRUE(proto::Decode(seed).ok());
  // JSON punctuation, digits, exponent and sign characters, letters of the literals, an escape
  // backslash and two bytes outside ASCII. sizeof minus one leaves out the terminating NUL.
  const char alphabet[] = "{}[]\",:0123456789-+.eE tfnul\\\xff\x80";
  std::mt19937 rng(3);
  // Counts mutated inputs that still decode, for the check after the loop.
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    // Each input gets 1 to 4 edits: replace a byte, erase 1 to 8 bytes, or insert a byte.
    for (int k = rng() % 4 + 1; k > 0; --k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          s.erase(at, rng() % 8 + 1);
          break;
        default:
          s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
      // Refilling an emptied string keeps rng() % s.size() from dividing by zero on the next edit.
      if (s.empty()) s = "{";
    }
    // Only crashes or hangs count as failures here; a refusal is an expected outcome.
    auto r = proto::Decode(s);
    if (r.ok()) {
      ++accepted;
      // Anything the reader accepts must be encodable; a finite double from decoding can always be
      // written.
      auto again = proto::Encode(*r);
      ASSERT_TRUE(again.ok()) << s;
      auto twice = proto::Decode(*again);
      ASSERT_TRUE(twice.ok()) << *again;
      // The first encoding may differ from the damaged input. Decoding and encoding it again must
      // give identical bytes.
      EXPECT_EQ(*proto::Encode(*twice), *again);
    }
  }
  // At least 10% of the 20000 inputs must be accepted so the encode checks actually run.
  EXPECT_GT(accepted, 2000);  // the write path was exercised too
}

// Large values must be read in full without a size limit refusing them.
TEST(Decode, LargeInputsStayBounded) {
  // A 1 MiB string and a long list of values read without trouble.
  std::string big(1 << 20, 'x');
  // The 1 MiB string must arrive whole, checked by its length.
  auto r = proto::Decode(R"({"type":"notice","error":")" + big + "\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error.size(), big.size());

  std::string values = R"({"result":{"runs":[{"values":[)";
  // The first element is "0", and each of the other 99999 is the uint64 maximum after a comma.
  for (int i = 0; i < 100000; ++i) values += i ? ",18446744073709551615" : "0";
  values += "]}]}}";
  r = proto::Decode(values);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Result->Runs[0].Values.size(), 100000u);

  // A number with a million digits is still just a number.
  r = proto::Decode(R"({"progress":{"tele":{"cpu":)" + std::string(1 << 20, '9') + "}}}");
  // A million nines as an integer is far beyond the largest double, so the number member refuses
  // it.
  EXPECT_FALSE(r.ok());  // it overflows a double
  // "0." followed by a million nines rounds to the nearest double, which is 1.0. Long input is
  // read as one number, not refused for its length.
  r = proto::Decode(R"({"progress":{"tele":{"cpu":0.)" + std::string(1 << 20, '9') + "}}}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->Progress->Tele->CPU, 1.0);
}

}  // namespace
