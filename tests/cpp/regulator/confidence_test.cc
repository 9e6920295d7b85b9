// Confidence from log-probabilities or from the response's structure, and logprob coverage.
#include "regulator/confidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

// Checks how the regulator reports confidence and logprob coverage from the events passed to
// on_event. The token helper wraps one log-probability in a token event, and repeat builds text of
// a chosen length for the structural cases. Usable log-probabilities decide confidence first;
// without them it falls back to the structural score of the pending response, and to 0.5 when
// there is nothing at all. Coverage is the share of the turn's tokens that carried a usable
// log-probability.
LLMEvent token(double logprob) { return LLMEvent{Token{"t", logprob, 0}}; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Confidence, NoEventsAtAll) {
  const auto r = Regulator::for_user("u");
  EXPECT_EQ(r.confidence(), 0.5);
  EXPECT_EQ(r.logprob_coverage(), 0.0);
}

TEST(Confidence, FromMeanNegativeLogLikelihood) {
  struct Case {
    std::vector<double> logprobs;
    double expected;
  };
  // The expected values fit 1 - (mean - 1) / 6, clamped to 0..1, over the mean negative
  // log-likelihood. For example, a mean of 2 gives 5/6, a mean of 4 gives 0.5, and means of 1 or
  // less, or 7 or more, clamp to 1 and 0. In the last case 0.0 and 0.7 are dropped, which leaves
  // the mean of -1 and -3.
  const std::vector<Case> cases = {
      {{-1.0, -3.0}, 5.0 / 6.0},
      {{-10.0}, 0.0},
      {{-0.2}, 1.0},
      {{-4.0}, 0.5},
      {{-1.0}, 1.0},
      {{-7.0}, 0.0},
      {{-2.5, -5.5}, 0.5},
      {{-1.0, 0.0, -3.0, 0.7}, 5.0 / 6.0},  // unusable values stay out of the mean
  };
  for (const auto& c : cases) {
    auto r = Regulator::for_user("u");
    for (const double lp : c.logprobs) r.on_event(token(lp));
    EXPECT_NEAR(r.confidence(), c.expected, 1e-12) << c.logprobs.size() << " tokens, first " << c.logprobs[0];
  }
}

TEST(Confidence, CoverageCountsEveryUsableTokenOfTheTurn) {
  auto r = Regulator::for_user("u");
  for (const double lp : {-1.0, -2.0, 0.0, -3.0}) r.on_event(token(lp));
  // Three of the four tokens are usable, because 0.0 is not, giving 0.75.
  EXPECT_EQ(r.logprob_coverage(), 0.75);

  auto many = Regulator::for_user("u");
  for (int i = 0; i < 200; ++i) many.on_event(token(-1.0));
  many.on_event(token(0.0));
  // Tokens pushed out of the window still count as covered.
  EXPECT_DOUBLE_EQ(many.logprob_coverage(), 200.0 / 201.0);
  many.on_event(LLMEvent{TurnStart{"next"}});
  // A new turn start clears the coverage count.
  EXPECT_EQ(many.logprob_coverage(), 0.0);
}

TEST(Confidence, StructuralShapesOfText) {
  struct Case {
    const char* name;
    std::string text;
    double expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0.5},
      {"50 characters, no question", repeat("a", 50), 0.7},
      {"50 characters, two questions", repeat("a", 48) + "??", 0.4},
      {"10 characters, two questions", repeat("a", 8) + "??", 0.2},
      {"10 characters, no question", repeat("a", 10), 0.4},
      {"39 characters", repeat("a", 39), 0.4},
      {"40 characters", repeat("a", 40), 0.7},
      {"one question in 50 is exactly 2%", repeat("a", 49) + "?", 0.4},
      {"one question in 51 is below 2%", repeat("a", 50) + "?", 0.7},
      {"20 two-byte letters are short", repeat("\xC3\xA9", 20), 0.4},
      {"40 three-byte characters are long", repeat("\xE2\x82\xAC", 40), 0.7},
  };
  // The expected values give 0.7 for long text with few questions, 0.4 for long text with many
  // questions or short text with none, and 0.2 for short text with many. Length is counted in
  // characters, so 20 "é" (40 bytes) are short and 40 "€" are long. A question share of exactly 2%
  // already counts as many.
  for (const auto& c : cases) EXPECT_EQ(structural_confidence(c.text), c.expected) << c.name;
}

TEST(Confidence, FallsBackToThePendingResponseUntilFeedbackTakesIt) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"question"}});
  r.on_event(token(0.0));
  r.on_event(token(0.0));
  r.on_event(LLMEvent{TurnComplete{repeat("b", 50)}});
  EXPECT_EQ(r.logprob_coverage(), 0.0);
  // Zero log-probabilities give no coverage, so confidence falls back to the 50-character
  // response: 0.7.
  EXPECT_EQ(r.confidence(), 0.7);

  // The next turn starts; the previous response is still pending.
  r.on_event(LLMEvent{TurnStart{"next"}});
  EXPECT_EQ(r.confidence(), 0.7);
  r.on_event(LLMEvent{QualityFeedback{0.8, std::nullopt}});
  // Quality feedback takes the pending response away, which leaves neither source and gives the
  // 0.5 default.
  EXPECT_EQ(r.confidence(), 0.5);
}

TEST(Confidence, LogprobsOutrankThePendingResponse) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnComplete{repeat("b", 50)}});
  r.on_event(token(-10.0));
  // Even with a pending response, one usable token at -10 sets confidence to 0.
  EXPECT_EQ(r.confidence(), 0.0);
}

}  // namespace
}  // namespace velt::regulator
