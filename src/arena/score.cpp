// Scoring rules of the arena; see score.h.
#include "arena/score.h"

#include <algorithm>

namespace arena {

match::EventScore ScoreEvent(const std::string& event, const std::array<Side, 2>& sides) {
  match::EventScore s;
  s.Event = event;
  s.Winner = -1;
  for (int p = 0; p < 2; p++) {
    s.Errors[p] = sides[p].Error;
    // A side with a non-empty Error counts as rate 0 whatever Rate it carries, so it can never be
    // the higher side.
    s.Rate[p] = sides[p].Error.empty() ? sides[p].Rate : 0;
  }
  const double hi = std::max(s.Rate[0], s.Rate[1]);
  const double lo = std::min(s.Rate[0], s.Rate[1]);
  if (hi > lo) {
    s.Winner = s.Rate[0] > s.Rate[1] ? 0 : 1;
    // Rates 150 and 100 give winner 0 and margin (150-100)/100*100 = 50. Rates 80 and 0 give a
    // winner with margin 0.
    s.Margin = lo > 0 ? (hi - lo) / lo * 100 : 0;
  }
  return s;
}

match::Verdict Decide(std::vector<match::EventScore> events, int forfeit) {
  match::Verdict v;
  for (const auto& e : events) {
    // Events without a winner (-1) add nothing to either side.
    if (e.Winner != 0 && e.Winner != 1) continue;
    v.Points[e.Winner]++;
    v.Margins[e.Winner] += e.Margin;
  }
  v.Events = std::move(events);
  // A forfeit overrides points and margins, which are still filled in for the verdict.
  if (forfeit == 0 || forfeit == 1) {
    v.Winner = 1 - forfeit;
    v.By = kByForfeit;
  } else if (v.Points[0] != v.Points[1]) {
    v.Winner = v.Points[0] > v.Points[1] ? 0 : 1;
    v.By = kByPoints;
  } else if (v.Margins[0] != v.Margins[1]) {
    v.Winner = v.Margins[0] > v.Margins[1] ? 0 : 1;
    v.By = kByMargins;
  } else {
    v.Winner = -1;
    v.By = kByDraw;
  }
  return v;
}

}  // namespace arena
