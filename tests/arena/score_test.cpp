// Scoring rules of the arena: event winners and margins, then points,
// margin sums, forfeits and draws of the verdict.
#include "arena/score.h"

#include <gtest/gtest.h>

namespace arena {
namespace {

// Each Side is built from its claimed rate and an error text, and a non-empty error makes its rate
// count as 0. A winner of -1 means neither side won. When both rates count, the margin is their
// difference, so 150 against 100 gives 50. When one rate is zero the win carries margin 0, as in 0
// against 3.
TEST(ScoreEvent, WinnerAndMarginFromAcceptedRates) {
  struct Case {
    const char* what;
    Side a, b;
    int64_t winner;
    double margin;
    double rate0, rate1;
  } cases[] = {
      {"faster player 0", {150, ""}, {100, ""}, 0, 50, 150, 100},
      {"faster player 1", {100, ""}, {125, ""}, 1, 25, 100, 125},
      {"equal rates", {80, ""}, {80, ""}, -1, 0, 80, 80},
      {"both rejected", {90, "x"}, {70, "y"}, -1, 0, 0, 0},
      // A rejected result counts as no rate at all: the other side wins with
      // no margin, whatever rate the rejected side claimed.
      {"player 0 rejected", {500, "bad"}, {10, ""}, 1, 0, 0, 10},
      {"player 1 rejected", {10, ""}, {500, "bad"}, 0, 0, 10, 0},
      {"no chunks vs some", {0, ""}, {3, ""}, 1, 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = ScoreEvent("hash-single", {c.a, c.b});
    EXPECT_EQ(s.Event, "hash-single");
    EXPECT_EQ(s.Winner, c.winner);
    EXPECT_DOUBLE_EQ(s.Margin, c.margin);
    EXPECT_EQ(s.Rate[0], c.rate0);
    EXPECT_EQ(s.Rate[1], c.rate1);
    EXPECT_EQ(s.Errors[0], c.a.Error);
    EXPECT_EQ(s.Errors[1], c.b.Error);
  }
}

// The helper builds an EventScore with only Winner and Margin set and every other field left at
// its default.
match::EventScore ev(int64_t winner, double margin) {
  match::EventScore s;
  s.Winner = winner;
  s.Margin = margin;
  return s;
}

// A forfeit of -1 means nobody left. Points count the events won, and margins sum per winner, so
// in the first case player 0 has 5 + 1 = 6 and player 1 has 40. Player 0 still wins on points, 2
// to 1. Margins decide only a points tie, and a player who leaves loses even while ahead, though
// points and margins are still tallied.
TEST(Decide, PointsThenMarginsThenDraw) {
  struct Case {
    const char* what;
    std::vector<match::EventScore> events;
    int forfeit;
    int64_t winner;
    std::string by;
    std::array<int64_t, 2> points;
    std::array<double, 2> margins;
  } cases[] = {
      {"more points", {ev(0, 5), ev(0, 1), ev(1, 40)}, -1, 0, kByPoints, {2, 1}, {6, 40}},
      {"points tie, margins", {ev(0, 5), ev(1, 7)}, -1, 1, kByMargins, {1, 1}, {5, 7}},
      {"no winners at all", {ev(-1, 0), ev(-1, 0)}, -1, -1, kByDraw, {0, 0}, {0, 0}},
      {"exact tie", {ev(0, 5), ev(1, 5)}, -1, -1, kByDraw, {1, 1}, {5, 5}},
      {"no events", {}, -1, -1, kByDraw, {0, 0}, {0, 0}},
      {"player 0 left while ahead", {ev(0, 50), ev(0, 10)}, 0, 1, kByForfeit, {2, 0}, {60, 0}},
      {"player 1 left", {}, 1, 0, kByForfeit, {0, 0}, {0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = Decide(c.events, c.forfeit);
    EXPECT_EQ(v.Winner, c.winner);
    EXPECT_EQ(v.By, c.by);
    EXPECT_EQ(v.Points, c.points);
    EXPECT_EQ(v.Margins, c.margins);
    // Every event score is carried into the verdict, whatever decided it.
    EXPECT_EQ(v.Events.size(), c.events.size());
  }
}

}  // namespace
}  // namespace arena
