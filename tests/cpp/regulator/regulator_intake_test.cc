// How each event kind changes the regulator's state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "heap_in_use.h"
#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

// Drives a regulator made by for_user through one on_event call at a time and checks, through its
// accessors, how each event kind changes per-turn and cumulative state. Tokens feed a bounded
// logprob window and per-turn counters. Quality feedback feeds a bounded, clamped history and
// takes the pending response. Cost events add to a saturating output-token total, and tool events
// build per-turn records. A TurnStart clears only the per-turn state, while the quality history,
// token total and pending response carry across it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Only the logprob varies between token events; the text and the last field stay fixed.
LLMEvent token(double logprob) { return LLMEvent{Token{"tok", logprob, 0}}; }
// Feedback without its optional second field, so only q is subject to the regulator's clamping and
// skipping.
LLMEvent quality(double q) { return LLMEvent{QualityFeedback{q, std::nullopt}}; }

// Copies the window by index into a vector, oldest first, so its whole contents compare in one
// expectation.
std::vector<double> window_contents(const Regulator& r) {
  std::vector<double> out;
  for (std::size_t i = 0; i < r.logprob_window().size(); ++i) out.push_back(r.logprob_window()[i]);
  return out;
}

// The same copy for the quality history, so order is checked as well as values.
std::vector<double> quality_contents(const Regulator& r) {
  std::vector<double> out;
  for (std::size_t i = 0; i < r.quality_history().size(); ++i) out.push_back(r.quality_history()[i]);
  return out;
}

// A new regulator has a 10000-token cap, zero output total, empty windows, no pending response and
// an empty topic cluster.
TEST(RegulatorIntake, FreshRegulatorHasDefaults) {
  const auto r = Regulator::for_user("alice");
  EXPECT_EQ(r.user_id(), "alice");
  EXPECT_EQ(r.cost_cap_tokens(), 10000u);
  EXPECT_EQ(r.total_tokens_out(), 0u);
  EXPECT_TRUE(r.logprob_window().empty());
  EXPECT_TRUE(r.quality_history().empty());
  EXPECT_FALSE(r.pending_response().has_value());
  EXPECT_EQ(r.current_topic_cluster(), "");
}

// Of the six values only -0.5 is both finite and below zero: 0.0 and -0.0 are not strictly
// negative, 0.3 is positive, and NaN and -INF are not finite. All six count as tokens, five as
// unusable, and only -0.5 enters the window.
TEST(RegulatorIntake, OnlyFiniteStrictlyNegativeLogprobsAreUsable) {
  auto r = Regulator::for_user("u");
  for (const double lp : {-0.5, 0.0, -0.0, 0.3, NaN, -INF}) r.on_event(token(lp));
  EXPECT_EQ(r.turn_token_count(), 6u);
  EXPECT_EQ(r.turn_unusable_logprob_count(), 5u);
  EXPECT_EQ(window_contents(r), (std::vector<double>{-0.5}));
}

// 130 tokens at -1 through -130 overflow the 128-slot window by two, so -1 and -2 are dropped and
// the window runs from -3 to -130. The token count still says 130.
TEST(RegulatorIntake, LogprobWindowKeepsNewest128AndTurnStartClearsIt) {
  auto r = Regulator::for_user("u");
  for (int i = 1; i <= 130; ++i) r.on_event(token(-static_cast<double>(i)));
  const auto window = window_contents(r);
  ASSERT_EQ(window.size(), 128u);
  EXPECT_EQ(window.front(), -3.0);
  EXPECT_EQ(window.back(), -130.0);
  EXPECT_EQ(r.turn_token_count(), 130u);

  // The TurnStart empties the window and resets both per-turn counters together.
  r.on_event(LLMEvent{TurnStart{"next question"}});
  EXPECT_TRUE(r.logprob_window().empty());
  EXPECT_EQ(r.turn_token_count(), 0u);
  EXPECT_EQ(r.turn_unusable_logprob_count(), 0u);
}

// 1.7 is clamped to 1.0 and -0.2 to 0.0, while NaN and both infinities are dropped instead of
// clamped.
TEST(RegulatorIntake, QualityIsClampedNonFiniteIsSkippedAndHistoryKeeps20) {
  auto r = Regulator::for_user("u");
  for (const double q : {1.7, -0.2, NaN, INF, -INF}) r.on_event(quality(q));
  EXPECT_EQ(quality_contents(r), (std::vector<double>{1.0, 0.0}));

  // Eighteen more accepted values bring the history to exactly 20, with the clamped 1.0 still in
  // front.
  for (int i = 0; i < 18; ++i) r.on_event(quality(0.5));
  EXPECT_EQ(r.quality_history().size(), 20u);
  EXPECT_EQ(r.quality_history()[0], 1.0);
  r.on_event(quality(0.25));  // the 21st accepted value drops the oldest
  const auto history = quality_contents(r);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front(), 0.0);
  EXPECT_EQ(history.back(), 0.25);
}

// A second TurnComplete replaces the first pending response. Feedback takes the response even when
// its value is NaN, and that NaN adds nothing to the history.
TEST(RegulatorIntake, PendingResponseIsTheLatestAndAnyFeedbackTakesIt) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnComplete{"first"}});
  r.on_event(LLMEvent{TurnComplete{"second"}});
  EXPECT_EQ(r.pending_response(), "second");
  r.on_event(quality(NaN));
  EXPECT_FALSE(r.pending_response().has_value());
  EXPECT_TRUE(r.quality_history().empty());
}

// Feedback that arrives after the next turn has started still takes the earlier response.
TEST(RegulatorIntake, PendingResponseSurvivesTurnStartUntilFeedback) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnComplete{"response A"}});
  r.on_event(LLMEvent{TurnStart{"message B"}});
  EXPECT_EQ(r.pending_response(), "response A");
  r.on_event(quality(0.9));
  EXPECT_FALSE(r.pending_response().has_value());
  EXPECT_EQ(quality_contents(r), (std::vector<double>{0.9}));
}

// Each case sums the second Cost field on a fresh regulator, and any sum past 4294967295, the u32
// maximum, stops there instead of wrapping. For example, 4294967000 + 296 would be one past the
// maximum, so the total stays 4294967295.
TEST(RegulatorIntake, OutputTokenTotalSaturates) {
  struct Case {
    std::vector<std::uint32_t> tokens_out;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{100, 250}, 350},
      {{4294967295u}, 4294967295u},
      {{4294967000u, 295}, 4294967295u},
      {{4294967000u, 296}, 4294967295u},
      {{4294967000u, 4294967000u, 1}, 4294967295u},
      {{3000000000u, 3000000000u}, 4294967295u},
  };
  for (const auto& c : cases) {
    auto r = Regulator::for_user("u");
    // The fixed first and third fields must not add to the total: {100, 250} gives 350, not 364 or
    // 368.
    for (const auto t : c.tokens_out) r.on_event(LLMEvent{Cost{7, t, 9, "provider"}});
    EXPECT_EQ(r.total_tokens_out(), c.expected) << c.tokens_out.size() << " cost events";
  }
}

// Calls and results go into two separate lists, each kept in arrival order, and a later TurnStart
// empties both.
TEST(RegulatorIntake, ToolRecordsKeepArrivalOrderAndEndWithTheTurn) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"find the docs"}});
  r.on_event(LLMEvent{ToolCall{"search", std::string("{\"q\":1}")}});
  r.on_event(LLMEvent{ToolResult{"search", false, 30, std::string("timeout")}});
  r.on_event(LLMEvent{ToolCall{"fetch", std::nullopt}});
  const std::vector<ToolCallRecord> calls = {{"search", std::string("{\"q\":1}")}, {"fetch", std::nullopt}};
  EXPECT_EQ(r.turn_tool_calls(), calls);
  const std::vector<ToolResultRecord> results = {{"search", false, 30, std::string("timeout")}};
  EXPECT_EQ(r.turn_tool_results(), results);

  r.on_event(LLMEvent{TurnStart{"next"}});
  EXPECT_TRUE(r.turn_tool_calls().empty());
  EXPECT_TRUE(r.turn_tool_results().empty());
}

// The heap is measured after a first TurnStart, so the turn's own setup is not counted. The check
// is that clearing releases the memory of 200,000 calls and results, not just that it empties the
// lists.
TEST(RegulatorIntake, ATurnOfManyToolEventsGivesItsMemoryBackAtTheNextTurnStart) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"warm up"}});
  const auto before = testing::heap_bytes_in_use();
  // heap_bytes_in_use gives an empty optional where the platform has no statistics, and the check
  // is then skipped.
  if (!before) GTEST_SKIP() << "no heap statistics on this platform";

  // 200,000 calls and as many results hold tens of megabytes while the turn lasts.
  constexpr int EVENTS = 200'000;
  for (int i = 0; i < EVENTS; ++i) {
    r.on_event(LLMEvent{ToolCall{i % 2 ? "search" : "fetch", std::nullopt}});
    r.on_event(LLMEvent{ToolResult{"search", i % 3 != 0, 5, std::nullopt}});
  }
  // tool_total_calls counts every call of the turn, here 200,000, and the next TurnStart resets
  // it.
  ASSERT_EQ(r.tool_total_calls(), static_cast<std::uint64_t>(EVENTS));
  r.on_event(LLMEvent{TurnStart{"warm up"}});

  EXPECT_EQ(r.tool_total_calls(), 0u);
  const std::size_t after = *testing::heap_bytes_in_use();
  // A heap that ended below its starting figure counts as zero held, which keeps the unsigned
  // subtraction from wrapping.
  const std::size_t held = after > *before ? after - *before : 0;
  // Up to 1 MiB may remain, a small share of what the turn held.
  EXPECT_LT(held, std::size_t{1} << 20) << "bytes still held after the turn ended";
}

// Of the state built before the TurnStart, the history, the output total and the pending response
// all survive it.
TEST(RegulatorIntake, TurnStartKeepsCumulativeState) {
  auto r = Regulator::for_user("u");
  r.on_event(quality(0.4));
  r.on_event(LLMEvent{Cost{0, 120, 0, std::nullopt}});
  r.on_event(LLMEvent{TurnComplete{"answer"}});
  r.on_event(LLMEvent{TurnStart{"again"}});
  EXPECT_EQ(quality_contents(r), (std::vector<double>{0.4}));
  EXPECT_EQ(r.total_tokens_out(), 120u);
  EXPECT_EQ(r.pending_response(), "answer");
}

// Comparing with a copy taken beforehand checks that on_event leaves the caller's event, response
// text included, unchanged.
TEST(RegulatorIntake, CallersEventIsUntouched) {
  auto r = Regulator::for_user("u");
  const LLMEvent event{TurnComplete{"the full response text"}};
  const LLMEvent copy = event;
  r.on_event(event);
  EXPECT_EQ(event, copy);
}

// with_cost_cap stores 0 and the u32 maximum as given, with no floor and no fallback to the
// default.
TEST(RegulatorOptions, CostCapAcceptsAnyValueIncludingZero) {
  auto r = Regulator::for_user("u");
  for (const std::uint32_t cap : {0u, 500u, 4294967295u}) {
    r.with_cost_cap(cap);
    EXPECT_EQ(r.cost_cap_tokens(), cap);
  }
}

}  // namespace
}  // namespace velt::regulator
