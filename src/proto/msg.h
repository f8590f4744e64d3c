// The wire records of the match protocol: the envelope Msg and its payloads.
// One message is one JSON object; codec.h encodes and decodes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/run.h"
#include "match/records.h"
#include "proto/time.h"

namespace proto {

struct HostInfo {
  std::string Session;  // 32 lower-case hexadecimal digits
  Time StartedAt;
  std::string Mode;  // omit when empty: "live" or "ranked"
};

struct Hello {
  int64_t Version = 0;
  std::string Name;
  std::string OS;
  std::string Arch;
  int64_t NumCPU = 0;
  int64_t Sockets = 0;  // omit when 0
  std::string CPU;
  int64_t Threads = 0;
  std::string Bench;
  std::string Go;  // toolchain text, key "go"
  std::string Rev;
  std::string Machine;           // omit when empty
  std::optional<HostInfo> Host;  // omit when absent
};

struct GhostInfo {
  int64_t Player = 0;
  int64_t MatchID = 0;
  Time RecordedAt;
};

struct Rank {
  std::string Tier;
  std::string League;
  double Score = 0;
  int64_t RP = 0;
  int64_t Ranked = 0;  // key "ranked_matches"
};

struct Match {
  int64_t ID = 0;
  int64_t You = 0;
  std::array<Hello, 2> Players;
  std::vector<match::Event> Events;  // written as null when empty
  int64_t Duration = 0;              // key "duration_ns"
  int64_t Runs = 0;
  std::optional<GhostInfo> Ghost;            // omit when absent
  int64_t LeadIn = 0;                        // key "lead_in_ns"
  bool Ranked = false;                       // omit when false
  std::array<std::optional<Rank>, 2> Ranks;  // a pair: never left out
};

struct Start {
  match::Event Event;
  uint64_t Seed = 0;
  int64_t Duration = 0;  // key "duration_ns"
  int64_t Runs = 0;
};

struct Tele {
  std::optional<double> CPU;
  std::optional<double> MHz;
  std::optional<double> TempC;
};

struct Progress {
  std::string Event;
  int64_t Run = 0;
  uint64_t Chunks = 0;
  int64_t Elapsed = 0;              // key "elapsed_ns"
  std::optional<proto::Tele> Tele;  // omit when absent
};

struct Result {
  std::string Event;
  std::vector<bench::RunResult> Runs;  // written as null when empty
};

struct Verdict {
  int64_t ID = 0;
  std::array<std::string, 2> Players;
  match::Verdict V;  // embedded: its members appear at this level
};

struct LobbyEntry {
  int64_t ID = 0;
  proto::Hello Hello;
  bool Busy = false;
  bool Searching = false;
  int64_t SearchLeftMs = 0;  // omit when 0
  std::string Mode;          // omit when empty
};

struct SearchReq {
  int64_t Duration = 0;  // key "duration_ns"
  int64_t Runs = 0;
  std::string Mode;  // omit when empty
};

// The envelope. A writer sets Type and the one payload that the type names.
struct Msg {
  std::string Type;
  std::optional<proto::Hello> Hello;
  std::optional<proto::Match> Match;
  std::optional<proto::Start> Start;
  std::optional<proto::Progress> Progress;
  std::optional<proto::Result> Result;
  std::optional<proto::Verdict> Verdict;
  std::optional<match::EventScore> Score;
  std::vector<LobbyEntry> Lobby;  // omit when empty
  std::optional<SearchReq> Search;
  std::string Event;                 // omit when empty
  std::vector<match::Event> Events;  // omit when empty
  int64_t GhostWaitS = 0;            // omit when 0
  std::string Error;                 // omit when empty
};

}  // namespace proto
