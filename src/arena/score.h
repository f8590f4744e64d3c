// Scoring of a match: per-event winners and margins from the verified rates,
// then points, margin sums and the overall winner of the verdict. Pure
// functions, used by the arena's match loop.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "match/records.h"

namespace arena {

// One player's outcome in one event: an accepted rate, or the reason the
// result was rejected (a non-empty Error).
struct Side {
  double Rate = 0;
  std::string Error;
};

// The higher accepted rate wins; a rejected side counts as rate 0 and can
// win nothing. The margin is the difference relative to the lower rate; a
// win over a side without any rate carries no margin, as there is nothing
// to compare against. Equal rates give no winner (-1).
match::EventScore ScoreEvent(const std::string& event, const std::array<Side, 2>& sides);

// Texts of `by`, naming what decided the match.
inline constexpr const char* kByPoints = "勝ち点で決着";
inline constexpr const char* kByMargins = "差の合計で決着";
inline constexpr const char* kByDraw = "引き分け";
inline constexpr const char* kByForfeit = "相手の棄権";

// One point per event won, margins summed per winner. More points win, then
// the larger margin sum, else a draw (-1). forfeit names a player who left
// the match early (-1: none); the other player then wins whatever the score.
match::Verdict Decide(std::vector<match::EventScore> events, int forfeit);

}  // namespace arena
