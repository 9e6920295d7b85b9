// `decide`: each check's firing rule and the priority order between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

// Quality events carry the score with the optional second field absent.
LLMEvent quality(double q) { return LLMEvent{QualityFeedback{q, std::nullopt}}; }
LLMEvent tool_call(const std::string& name) { return LLMEvent{ToolCall{name, std::nullopt}}; }
// Cost event with only output tokens, the count the cost-cap check reports as tokens_spent.
LLMEvent cost(std::uint32_t tokens_out) { return LLMEvent{Cost{0, tokens_out, 0, std::nullopt}}; }

// Values are fed in order, so the last one given is the newest the checks see.
void feed_qualities(Regulator& r, const std::vector<double>& values) {
  for (const double q : values) r.on_event(quality(q));
}

// std::get throws std::bad_variant_access when the decision is not a break, so callers check the
// kind first.
const CircuitBreak& circuit_break_of(const Decision& d) { return std::get<CircuitBreak>(d.value); }

TEST(Decide, FreshRegulatorContinues) {
  const auto r = Regulator::for_user("u");
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);
}

// 12000 spent against the default cap of 10000, with a mean of (0.4 + 0.3 + 0.2) / 3 = 0.3, below
// 0.5; the cases that follow show that each part is needed.
TEST(Decide, CostCapBreaksOnlyWithThreePoorQualities) {
  auto r = Regulator::for_user("u");
  r.on_event(cost(12000));
  feed_qualities(r, {0.4, 0.3, 0.2});
  const Decision d = r.decide();
  ASSERT_EQ(d.kind(), DecisionKind::CircuitBreak);
  const auto& brk = circuit_break_of(d);
  ASSERT_EQ(brk.reason.kind(), CircuitBreakReasonKind::CostCapReached);
  const auto& reason = std::get<CostCapReached>(brk.reason.value);
  EXPECT_EQ(reason.tokens_spent, 12000u);
  EXPECT_EQ(reason.tokens_cap, 10000u);
  // NEAR, since the mean of three doubles need not equal 0.3 exactly.
  EXPECT_NEAR(reason.mean_quality_last_n, 0.3, 1e-12);
  EXPECT_EQ(brk.suggestion, "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this task.");
  EXPECT_EQ(brk.suggestion.size(), 94u);
  EXPECT_EQ(r.decide(), d);  // deciding changes nothing

  struct Case {
    const char* name;
    std::uint32_t cap;
    std::uint32_t spent;
    std::vector<double> qualities;
    bool breaks;
  };
  // The cases give the rule: spent at or above the cap, at least three qualities, and a mean
  // strictly under 0.5; with a cap of 0, spending nothing already reaches the cap.
  const std::vector<Case> cases = {
      {"two poor values", 10000, 12000, {0.3, 0.2}, false},
      {"good quality", 10000, 12000, {0.9, 0.9, 0.9}, false},
      {"no quality at all", 10000, 50000, {}, false},
      {"exactly at the cap", 10000, 10000, {0.3, 0.3, 0.3}, true},
      {"one below the cap", 10000, 9999, {0.3, 0.3, 0.3}, false},
      {"mean exactly 0.5 is not poor", 10000, 12000, {0.5, 0.5, 0.5}, false},
      {"cap zero with no tokens", 0, 0, {0.3, 0.3, 0.3}, true},
      {"cap zero needs three values", 0, 0, {0.3, 0.3}, false},
  };
  for (const auto& c : cases) {
    auto reg = Regulator::for_user("u");
    reg.with_cost_cap(c.cap);
    // No Cost event is sent when spent is 0, so the cap-zero cases rely on the starting total
    // alone.
    if (c.spent > 0) reg.on_event(cost(c.spent));
    feed_qualities(reg, c.qualities);
    const Decision got = reg.decide();
    const bool is_cost_break = got.kind() == DecisionKind::CircuitBreak &&
                               circuit_break_of(got).reason.kind() == CircuitBreakReasonKind::CostCapReached;
    EXPECT_EQ(is_cost_break, c.breaks) << c.name;
  }
}

// The cap is read at each decide, so raising it above the 12000 spent turns the same state back to
// Continue.
TEST(Decide, HigherCapLiftsCostCapBreak) {
  auto r = Regulator::for_user("u");
  r.on_event(cost(12000));
  feed_qualities(r, {0.3, 0.3, 0.3});
  ASSERT_EQ(r.decide().kind(), DecisionKind::CircuitBreak);
  r.with_cost_cap(20000);
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);
}

// The newest three must both fall and average under 0.5: 0.8, 0.5, 0.4 falls but averages 0.567;
// 0.1, 0.2, 0.3 averages 0.2 but rises; a fall from 0.5 to 0.36 is too small; 0.6 to 0.3 breaks
// with mean_delta 0.3. No Cost is sent, so the cost check cannot fire first.
TEST(Decide, QualityDeclineNeedsDropAndPoorMean) {
  struct Case {
    const char* name;
    std::vector<double> qualities;
    bool breaks;
    double delta;
  };
  const std::vector<Case> cases = {
      {"drop but mean about 0.567", {0.8, 0.5, 0.4}, false, 0},
      {"drop of 0.3, mean 0.45", {0.6, 0.45, 0.3}, true, 0.3},
      {"older values do not count", {0.9, 0.9, 0.0, 0.6, 0.45, 0.3}, true, 0.3},
      {"older values do not count either way", {0.1, 0.1, 0.8, 0.5, 0.4}, false, 0},
      {"drop of 0.14 only", {0.5, 0.45, 0.36}, false, 0},
      {"rising", {0.1, 0.2, 0.3}, false, 0},
      {"two values", {0.6, 0.1}, false, 0},
  };
  for (const auto& c : cases) {
    auto r = Regulator::for_user("u");
    feed_qualities(r, c.qualities);
    const Decision d = r.decide();
    // Rows that do not break must give Continue, not any other warning.
    if (!c.breaks) {
      EXPECT_EQ(d.kind(), DecisionKind::Continue) << c.name;
      continue;
    }
    ASSERT_EQ(d.kind(), DecisionKind::CircuitBreak) << c.name;
    const auto& brk = circuit_break_of(d);
    ASSERT_EQ(brk.reason.kind(), CircuitBreakReasonKind::QualityDeclineNoRecovery) << c.name;
    const auto& reason = std::get<QualityDeclineNoRecovery>(brk.reason.value);
    EXPECT_EQ(reason.turns, 3u);
    EXPECT_DOUBLE_EQ(reason.mean_delta, c.delta) << c.name;
    EXPECT_EQ(brk.suggestion, "Response quality is declining without recovery. Consider redirecting or simplifying the task.");
    EXPECT_EQ(brk.suggestion.size(), 93u);
  }
}

// Only the trailing run of one name counts: four in a row do not break, five do, a different last
// call clears the run, and a run of seven is reported as 7, not capped at five.
TEST(Decide, ToolLoopCountsTheNewestRun) {
  struct Case {
    std::vector<std::string> calls;
    std::uint64_t run;  // 0: no break
  };
  const std::vector<Case> cases = {
      {{"a", "b", "b", "b", "b", "b"}, 5},
      {{"a", "b", "b", "b", "b"}, 0},
      {{"b", "b", "b", "b", "b", "c"}, 0},
      {{"b", "b", "b", "b", "b", "b", "b"}, 7},
      {{"B", "b", "b", "b", "b"}, 0},  // names compare byte for byte
  };
  for (const auto& c : cases) {
    auto r = Regulator::for_user("u");
    // A turn is opened first, since a new TurnStart is what ends a run, as the next test shows.
    r.on_event(LLMEvent{TurnStart{"run the tools"}});
    for (const auto& name : c.calls) r.on_event(tool_call(name));
    const Decision d = r.decide();
    if (c.run == 0) {
      EXPECT_EQ(d.kind(), DecisionKind::Continue) << c.calls.size() << " calls";
      continue;
    }
    ASSERT_EQ(d.kind(), DecisionKind::CircuitBreak);
    const auto& brk = circuit_break_of(d);
    ASSERT_EQ(brk.reason.kind(), CircuitBreakReasonKind::RepeatedToolCallLoop);
    const auto& reason = std::get<RepeatedToolCallLoop>(brk.reason.value);
    EXPECT_EQ(reason.tool_name, "b");
    EXPECT_EQ(reason.consecutive_count, c.run);
    EXPECT_EQ(brk.suggestion,
              "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a different "
              "approach, escalate to the user, or mark the task unresolved.");
    EXPECT_EQ(brk.suggestion.size(), 159u);
  }
}

// Results between the calls, even under another name, leave the run of five calls intact; only the
// next TurnStart clears it.
TEST(Decide, ToolLoopEndsWithTheTurnAndIgnoresResults) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"loop"}});
  for (int i = 0; i < 5; ++i) {
    r.on_event(tool_call("fetch"));
    r.on_event(LLMEvent{ToolResult{"other", true, 1, std::nullopt}});
  }
  EXPECT_EQ(r.decide().kind(), DecisionKind::CircuitBreak);
  r.on_event(LLMEvent{TurnStart{"loop"}});
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);
}

// Sets up any combination of the five conditions in one regulator.
struct Conditions {
  bool cost_cap = false;
  bool quality_decline = false;
  bool tool_loop = false;
  bool drift = false;
  bool procedural = false;
};

// Builds each condition in the api, cache, redis turn: three corrections for the procedural
// warning, five identical calls for the loop, a completion that drops api and adds kafka and
// stream for drift, 12000 tokens with poor quality for the cost cap, and falling quality for the
// decline.
Regulator regulator_with(const Conditions& c) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"the api redis cache"}});  // keywords api, cache, redis
  if (c.procedural) {
    for (const char* text : {"one", "two", "three"}) r.on_event(LLMEvent{UserCorrection{text, true}});
  }
  if (c.tool_loop) {
    for (int i = 0; i < 5; ++i) r.on_event(tool_call("search"));
  }
  // The turn is always completed after the tool calls, yet the loop rows still expect a loop
  // break, so completion alone does not end the run.
  r.on_event(LLMEvent{TurnComplete{c.drift ? "cache kafka redis stream" : "api cache redis"}});
  if (c.cost_cap) r.on_event(cost(12000));
  // With both flags set, the falling 0.4, 0.3, 0.2 also averages 0.3, so the cost-cap break has
  // its poor mean too.
  if (c.cost_cap && c.quality_decline) feed_qualities(r, {0.4, 0.3, 0.2});
  if (c.cost_cap && !c.quality_decline) feed_qualities(r, {0.3, 0.3, 0.3});
  // On its own, the decline uses 0.6, 0.45, 0.3: a fall of 0.3 and a mean of 0.45, with nothing
  // spent against the cap.
  if (!c.cost_cap && c.quality_decline) feed_qualities(r, {0.6, 0.45, 0.3});
  return r;
}

// Breaks are labelled by their reason rather than "circuit_break", so the table can tell the three
// break checks apart.
std::string label_of(const Decision& d) {
  if (const auto* brk = std::get_if<CircuitBreak>(&d.value)) return std::string(kind_name(brk->reason.kind()));
  return std::string(kind_name(d.kind()));
}

// The rows mix conditions so that the highest active one names the result, in the order cost cap,
// quality decline, tool loop, scope drift, procedural warning, then continue.
TEST(Decide, ChecksRunInPriorityOrder) {
  struct Case {
    Conditions conditions;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{true, true, true, true, true}, "cost_cap_reached"},
      {{true, true, false, false, false}, "cost_cap_reached"},
      {{true, false, true, false, false}, "cost_cap_reached"},
      {{false, true, true, true, true}, "quality_decline_no_recovery"},
      {{false, true, true, false, false}, "quality_decline_no_recovery"},
      {{false, false, true, true, true}, "repeated_tool_call_loop"},
      {{false, false, true, true, false}, "repeated_tool_call_loop"},
      {{false, false, false, true, true}, "scope_drift_warn"},
      {{false, false, false, false, true}, "procedural_warning"},
      {{false, false, false, false, false}, "continue"},
  };
  for (const auto& c : cases) {
    const auto r = regulator_with(c.conditions);
    EXPECT_EQ(label_of(r.decide()), c.expected)
        << c.conditions.cost_cap << c.conditions.quality_decline << c.conditions.tool_loop << c.conditions.drift
        << c.conditions.procedural;
  }
}

// Corrections go to the cluster of the turn they arrive in, three to kafka+stream and four to
// api+cache; the warning holds only the current cluster's pattern, with its count of 4 and its
// three newest examples, newest first.
TEST(Decide, ProceduralWarningCarriesOnlyTheCurrentClustersPattern) {
  auto r = Regulator::for_user("carol");
  r.on_event(LLMEvent{TurnStart{"kafka stream"}});  // cluster kafka+stream
  for (const char* text : {"k1", "k2", "k3"}) r.on_event(LLMEvent{UserCorrection{text, true}});
  r.on_event(LLMEvent{TurnStart{"the api redis cache"}});  // cluster api+cache
  for (const char* text : {"a1", "a2", "a3", "a4"}) r.on_event(LLMEvent{UserCorrection{text, true}});

  const Decision d = r.decide();
  ASSERT_EQ(d.kind(), DecisionKind::ProceduralWarning);
  const auto& patterns = std::get<ProceduralWarning>(d.value).patterns;
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].user_id, "carol");
  EXPECT_EQ(patterns[0].topic_cluster, "api+cache");
  EXPECT_EQ(patterns[0].learned_from_turns, 4u);
  EXPECT_EQ(patterns[0].example_corrections, (std::vector<std::string>{"a4", "a3", "a2"}));
}

// The external names are snake_case forms of the kinds, including LowConfidenceSpans and
// RepeatedFailurePattern, which no other test here produces.
TEST(DecisionNames, KindsHaveTheirExternalNames) {
  const std::vector<std::pair<DecisionKind, std::string_view>> decisions = {
      {DecisionKind::Continue, "continue"},
      {DecisionKind::CircuitBreak, "circuit_break"},
      {DecisionKind::ScopeDriftWarn, "scope_drift_warn"},
      {DecisionKind::LowConfidenceSpans, "low_confidence_spans"},
      {DecisionKind::ProceduralWarning, "procedural_warning"},
  };
  for (const auto& [kind, name] : decisions) EXPECT_EQ(kind_name(kind), name);
  const std::vector<std::pair<CircuitBreakReasonKind, std::string_view>> reasons = {
      {CircuitBreakReasonKind::CostCapReached, "cost_cap_reached"},
      {CircuitBreakReasonKind::QualityDeclineNoRecovery, "quality_decline_no_recovery"},
      {CircuitBreakReasonKind::RepeatedFailurePattern, "repeated_failure_pattern"},
      {CircuitBreakReasonKind::RepeatedToolCallLoop, "repeated_tool_call_loop"},
  };
  for (const auto& [kind, name] : reasons) EXPECT_EQ(kind_name(kind), name);
}

}  // namespace
}  // namespace velt::regulator
