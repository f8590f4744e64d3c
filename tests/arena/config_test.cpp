// The arena's command line: durations, the loopback-only listen address,
// event lists and counts.
#include "arena/config.h"

#include <gtest/gtest.h>

namespace arena {
namespace {

// An expected value of -1 marks text that must be refused. Units combine as in 1m30s = 60e9 + 30e9
// = 90e9 ns. A bare number is accepted only as "0", and negative and overflowing values are
// errors.
TEST(ParseDuration, Forms) {
  struct Case {
    const char* text;
    int64_t ns;  // -1: an error
  } cases[] = {
      {"1s", 1'000'000'000},
      {"1.5s", 1'500'000'000},
      {"300ms", 300'000'000},
      {"2m", 120'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1h", 3'600'000'000'000},
      {"500us", 500'000},
      {"500µs", 500'000},
      {"10ns", 10},
      {"0", 0},
      {"", -1},
      {"5", -1},
      {"s", -1},
      {"1x", -1},
      {"-1s", -1},
      {"1..2s", -1},
      {"999999999h", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.ns < 0) {
      EXPECT_FALSE(d.ok());
    } else {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(*d, c.ns);
    }
  }
}

// With no arguments the listener is IPv4 loopback on the default port with every registered event.
// The later calls show that options take one or two dashes and a value after = or as the next
// argument.
TEST(ParseArgs, DefaultsAndOptions) {
  auto a = ParseArgs({});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Cfg.Address, "127.0.0.1");
  EXPECT_EQ(a->Cfg.Port, kDefaultPort);
  EXPECT_EQ(a->Cfg.Events, RegisteredEvents());
  EXPECT_FALSE(a->EventsGiven);

  a = ParseArgs({"--listen=[::1]:0", "-events", "hash-single", "--duration", "250ms", "--runs=3",
                 "--record", "/tmp/r", "--matches", "2"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The brackets of an IPv6 listen address are removed, and port 0 is kept as given.
  EXPECT_EQ(a->Cfg.Address, "::1");
  EXPECT_EQ(a->Cfg.Port, 0);
  ASSERT_EQ(a->Cfg.Events.size(), 1u);
  EXPECT_EQ(a->Cfg.Events[0], (match::Event{"hash-single", "single", "hash"}));
  EXPECT_TRUE(a->EventsGiven);
  EXPECT_EQ(a->Cfg.Duration, 250'000'000);
  EXPECT_EQ(a->Cfg.Runs, 3);
  EXPECT_EQ(a->Cfg.RecordDir, "/tmp/r");
  EXPECT_EQ(a->Cfg.Matches, 2);

  // A bare number given to --listen is taken as a port, and the default address stays.
  a = ParseArgs({"--listen", "9000"});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Cfg.Address, "127.0.0.1");
  EXPECT_EQ(a->Cfg.Port, 9000);

  // The result is dereferenced without a check, so -h must parse successfully.
  EXPECT_TRUE(ParseArgs({"-h"})->Help);
}

// The refusals cover non-loopback addresses, a port above 65535, a missing colon after the
// bracket, unknown or repeated events, an empty event list, a zero duration, non-integer runs,
// negative matches, an empty record path, an unknown option, a missing value and a stray word.
TEST(ParseArgs, Refusals) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "0.0.0.0:8765"},   // not loopback
      {"--listen", "192.168.1.2:1"},  // not loopback
      {"--listen", "127.0.0.1:70000"},
      {"--listen", "[::1]8765"},
      {"--events", "hash-single,bogus"},
      {"--events", "hash-single,hash-single"},
      {"--events", ""},
      {"--duration", "0s"},
      {"--duration", "fast"},
      {"--runs", "0"},
      {"--runs", "1.5"},
      {"--matches", "-1"},
      {"--record="},
      {"--frobnicate"},
      {"--runs"},
      {"stray"},
  };
  for (const auto& args : bad) {
    // The trace label joins the first two arguments so the failing case can be identified.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto a = ParseArgs(args);
    EXPECT_FALSE(a.ok());
  }
  EXPECT_TRUE(IsLoopback("127.3.4.5"));
  EXPECT_TRUE(IsLoopback("::1"));
  // The name is refused even though it usually maps to loopback, because IsLoopback looks only at
  // the text.
  EXPECT_FALSE(IsLoopback("localhost"));  // names are not resolved
}

}  // namespace
}  // namespace arena
