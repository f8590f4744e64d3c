// The record of one finished match, kept so that a later feature can replay
// a player as a ghost: the announcement, every order with both players'
// answers and progress timelines, the scores and the verdict. One JSON file
// per match, written atomically (temporary file, flush, rename).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "proto/msg.h"

namespace arena {

struct PlayerEvent {
  std::optional<proto::Result> Result;    // as received, verified or not
  std::string AgentError;                 // text of the player's `error` answer
  std::vector<proto::Progress> Progress;  // as received, in order
};

struct EventRecord {
  proto::Start Start;
  std::array<PlayerEvent, 2> Players;
  match::EventScore Score;
};

struct MatchRecord {
  proto::Match Match;  // as sent to player 0
  std::vector<EventRecord> Events;
  proto::Verdict Verdict;
  proto::Time RecordedAt;
};

// The record as one JSON object; its payloads use the wire forms.
base::Result<std::string> RecordJSON(const MatchRecord& rec);

// Writes the record into dir (created when missing) as
// match-<UTC time>-<id>.json and returns the file's path.
base::Result<std::string> WriteRecord(const std::string& dir, const MatchRecord& rec);

}  // namespace arena
