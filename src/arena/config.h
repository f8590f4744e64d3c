// The arena's settings and its command line: where it listens, which events
// a match holds, how long each run lasts, where finished matches are
// recorded. Filled by main.cpp, or directly by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "match/records.h"

namespace arena {

inline constexpr uint16_t kDefaultPort = 8765;
// Largest message accepted from an agent. A result carries every chunk value
// (up to about 21 bytes each in JSON), so this admits some three million
// values per event: far beyond what the arena's run lengths produce, while
// one hostile agent can cost at most this much memory at a time.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

struct Config {
  std::string Address = "127.0.0.1";  // a loopback address only
  uint16_t Port = kDefaultPort;       // 0: any free port
  std::vector<match::Event> Events;   // in match order
  int64_t Duration = 2'000'000'000;   // ns per run
  int64_t Runs = 1;
  std::string RecordDir;  // empty: no records
  int64_t Matches = 0;    // stop after this many matches; 0: never
  base::Logf Logf;

  // Limits on agents; tests shorten them.
  size_t MaxMessageBytes = kMaxMessageBytes;
  int64_t HelloTimeout = 10'000'000'000;  // from connecting to `hello`
  // An event's answer is due within runs x (2 x duration + RunGrace) +
  // AnswerGrace: room for the chain, large results and a slow machine.
  int64_t RunGrace = 10'000'000'000;
  int64_t AnswerGrace = 30'000'000'000;
  // A player back from a match waits this long before it can be paired
  // again, so that an agent that leaves after its verdict is gone by then.
  int64_t RequeueDelay = 1'000'000'000;
};

// The default events: every catalogue event whose workload is registered.
std::vector<match::Event> RegisteredEvents();

// Parses "1.5s", "300ms", "2m", "1m30s", "500us", "10ns" (units h, m, s, ms,
// us or µs, ns; decimals allowed) into nanoseconds.
base::Result<int64_t> ParseDuration(const std::string& text);

// Parsed command line. Help is set for -h/--help.
struct Args {
  Config Cfg;
  bool Help = false;
  bool EventsGiven = false;  // --events was used
};

// Options (one or two dashes, value joined with = or as the next argument):
// --listen ADDR:PORT, --events LIST, --duration D, --runs N, --record DIR,
// --matches N. The error's message is the complaint to print before Usage().
base::Result<Args> ParseArgs(const std::vector<std::string>& argv);
std::string Usage();

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const std::string& address);

}  // namespace arena
