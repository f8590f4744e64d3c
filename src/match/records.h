// The event and scoring records shared by the catalogue, the wire records and
// the verdict report: Event, EventScore and Verdict.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace match {

// One benchmark event: the name the server uses, the mode and the workload kind.
struct Event {
  std::string Name;
  std::string Mode;  // "single" or "multi"
  std::string Kind;
  bool operator==(const Event&) const = default;
};

// Scoring of one event; pairs are indexed by player.
struct EventScore {
  std::string Event;
  std::array<double, 2> Rate{};
  std::array<std::string, 2> Errors;
  int64_t Winner = 0;  // negative: no winner
  double Margin = 0;   // percent
};

// The outcome of a match, embedded in proto::Verdict.
struct Verdict {
  std::vector<EventScore> Events;
  std::array<int64_t, 2> Points{};
  std::array<double, 2> Margins{};
  int64_t Winner = 0;  // -1 for a draw
  std::string By;
};

}  // namespace match
