// The cognitive session: settling on user messages, learning from rated
// responses, and the learned-state hand-over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cognition/detector/detector.h"
#include "session/cognitive_session.h"
#include "session/settling.h"
#include "perception_support.h"

namespace velt::session {
namespace {

using cognition::GateClass;
using cognition::GateResult;
using cognition::Valence;

constexpr const char* CALM = "hello there";  // arousal 0, one keyword
constexpr const char* AGITATED = "This is TERRIBLE!!! Nothing works.";
// Written as the same sum in the same order, so the double can be compared exactly with EXPECT_EQ.
constexpr double AGITATED_AROUSAL = 0.2 + 0.1 + 0.3 + 0.15 + 0.1 + 0.05;

// Population standard deviation, sums in list order.
double spread(const std::vector<double>& xs) {
  double sum = 0.0;
  for (double x : xs) sum += x;
  // The mean and the deviation both divide by the count, not the count minus one. For example,
  // {0.15, 0, 0} has mean 0.05, summed squares 0.015, and a spread of sqrt(0.005), about 0.0707.
  const double mean = sum / static_cast<double>(xs.size());
  double squares = 0.0;
  for (double x : xs) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / static_cast<double>(xs.size()));
}

// Pins every field of a default session along with its gain and turn count. Equality with a
// default LearnedState means a new session starts with nothing learned.
TEST(CognitiveSession, StartsFromTheInitialState) {
  const CognitiveSession session;
  const SessionState& s = session.state();
  EXPECT_TRUE(s.message_keywords.empty());
  EXPECT_EQ(s.arousal, 0.0);
  EXPECT_EQ(s.alertness, 0.5);
  EXPECT_EQ(s.composure, 1.0);
  EXPECT_EQ(s.valence, Valence::Neutral);
  EXPECT_EQ(s.gate, (GateResult{GateClass::Novel, 0.5}));
  EXPECT_EQ(s.arousal_change, 0.0);
  EXPECT_TRUE(s.arousal_changes.empty());
  EXPECT_EQ(s.volatility, 0.0);
  EXPECT_EQ(s.context_pressure, 0.0);
  EXPECT_EQ(s.expected_quality, 0.5);
  EXPECT_EQ(s.quality_surprise, 0.0);
  EXPECT_EQ(session.gain(), (GainControl{0.5, 0, GainMode::Neutral}));
  EXPECT_EQ(session.turn_count(), 0u);
  EXPECT_EQ(session.export_learned(), LearnedState{});
}

TEST(CognitiveSession, CalmFirstMessageSettlesInTwoIterations) {
  CognitiveSession session;
  session.process_message(CALM);
  const SessionState& s = session.state();
  // A tick of 2 after the first message means two settling iterations ran; turn_count counts
  // messages only.
  EXPECT_EQ(session.tick(), 2u);
  EXPECT_EQ(session.turn_count(), 1u);
  EXPECT_EQ(s.composure, 1.0);  // clamped in every pass
  // A calm message settles alertness at 0.3, below the initial 0.5.
  EXPECT_EQ(s.alertness, 0.3);
  EXPECT_EQ(s.message_keywords, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(s.gate, (GateResult{GateClass::Novel, 0.5}));
  // Iteration 1 blends 0.15 with the initial 0; iteration 2 settles and blends again.
  EXPECT_EQ(s.context_pressure, 0.5 * 0.15 + 0.5 * (0.5 * 0.15 + 0.5 * 0.0));
  // The first pass, then one value per settling iteration.
  EXPECT_EQ(s.arousal_changes, (std::vector<double>{0.0, 0.0, 0.0}));
  // Numerically the pressure here is 0.075 + 0.0375 = 0.1125.
  EXPECT_EQ(session.gain_mode(), GainMode::Neutral);
  // Two steps with confidence 0.5 and no surprise.
  EXPECT_EQ(session.utility(), 0.35 * 0.5 + 0.65 * (0.35 * 0.5 + 0.65 * 0.5));
}

TEST(CognitiveSession, ArousalWindowHoldsFirstPassThenIterations) {
  CognitiveSession session;
  session.process_message("Thanks, that works great!");  // arousal 0.05 + 0.1, calm
  const SessionState& s = session.state();
  const double change = 0.05 + 0.1;
  ASSERT_EQ(session.tick(), 2u);
  EXPECT_EQ(s.arousal_changes, (std::vector<double>{change, 0.0, 0.0}));
  EXPECT_EQ(s.volatility, spread({change, 0.0, 0.0}));
  // Numerically 0.5 × 0.075 = 0.0375: the first-pass change of 0.15 is halved in each of the two
  // blends.
  EXPECT_EQ(s.arousal_change, 0.5 * 0.0 + 0.5 * (0.5 * 0.0 + 0.5 * change));
  EXPECT_EQ(s.valence, Valence::Positive);

  // A second message: its first-pass change is measured against the settled
  // arousal, and the window keeps only the last five values.
  session.process_message(CALM);
  ASSERT_EQ(session.tick(), 4u);
  // Six values have now been measured, and the window holds AROUSAL_WINDOW of them, five here.
  EXPECT_EQ(s.arousal_changes, (std::vector<double>{0.0, 0.0, change, 0.0, 0.0}));
  EXPECT_EQ(s.volatility, spread({0.0, 0.0, change, 0.0, 0.0}));
}

TEST(CognitiveSession, AgitatedMessageRunsFiveIterations) {
  CognitiveSession session;
  session.process_message(AGITATED);
  const SessionState& s = session.state();
  // A tick of 5 is five settling iterations, against two for a calm message.
  EXPECT_EQ(session.tick(), 5u);
  EXPECT_EQ(session.gain_mode(), GainMode::Phasic);
  EXPECT_EQ(s.arousal, AGITATED_AROUSAL);
  EXPECT_EQ(s.alertness, 0.8);
  EXPECT_EQ(s.valence, Valence::Negative);
  EXPECT_EQ(s.gate.gate_class, GateClass::Urgent);
  // Composure falls by 0.1 in the first pass and in each iteration, each
  // iteration's result blended halfway with the state it started from.
  double composure = 1.0 - 0.1;
  double gate_confidence = 0.5;
  for (int i = 0; i < 5; ++i) {
    // Each iteration lowers composure by 0.05: from 0.9 after the first pass to 0.65 after five
    // steps. The gate confidence moves halfway to 0.85 each time: 0.675, 0.7625, and so on.
    composure = 0.5 * (composure - 0.1) + 0.5 * composure;
    gate_confidence = 0.5 * 0.85 + 0.5 * gate_confidence;
  }
  EXPECT_EQ(s.composure, composure);
  EXPECT_EQ(s.gate.confidence, gate_confidence);
  // Six changes were measured; the first pass's one has left the window.
  EXPECT_EQ(s.arousal_changes, (std::vector<double>(5, 0.0)));
  EXPECT_EQ(s.volatility, 0.0);
}

TEST(CognitiveSession, UrgencyCarriesOverToAnAgitatedFollowUp) {
  // 'this is awful!' is Novel on its own; its effective arousal (0.05 + 0.3) x 1.15 passes 0.4.
  CognitiveSession fresh;
  fresh.process_message("this is awful!");
  EXPECT_EQ(fresh.state().gate.gate_class, GateClass::Novel);

  CognitiveSession session;
  session.process_message(AGITATED);
  // The same text, following the agitated message, is now classed Urgent.
  session.process_message("this is awful!");
  EXPECT_EQ(session.state().gate.gate_class, GateClass::Urgent);
  session.process_message("ok");  // arousal 0: no carry-over
  EXPECT_EQ(session.state().gate.gate_class, GateClass::Routine);
}

TEST(CognitiveSession, ModerateArousalAlsoRunsFiveIterations) {
  CognitiveSession session;
  session.process_message("I am stuck and worried about the deadline");  // distress only: calm, two iterations
  session.process_message("this is awful");                              // frustration: 0.3
  // The second message's arousal of 0.3 is below the agitated one's, yet it also runs five
  // iterations.
  EXPECT_EQ(session.tick(), 2u + 5u);
  // Alertness settles at 0.55, between the calm 0.3 and the agitated 0.8.
  EXPECT_EQ(session.state().alertness, 0.55);
}

// Each of the first 20 messages sees a prior turn count under 20 and reaches 0.15. The 21st sees
// 20 and adds the recap layer. The tick is 21 messages × 2 iterations = 42.
TEST(CognitiveSession, ContextPressureSeesTheCountBeforeTheMessage) {
  CognitiveSession session;
  double pressure = 0.0;
  // Calm messages settle in two iterations: the pressure is blended twice.
  const auto settle_twice = [&](double reached) { pressure = 0.5 * reached + 0.5 * (0.5 * reached + 0.5 * pressure); };
  for (int i = 0; i < 20; ++i) {
    session.process_message(CALM);
    settle_twice(0.3 * 0.5);
    ASSERT_EQ(session.state().context_pressure, pressure) << "message " << i + 1;
  }
  session.process_message(CALM);  // the 21st: the recap layer joins
  settle_twice(0.3 * 0.5 + 0.4 * 0.5);
  EXPECT_EQ(session.state().context_pressure, pressure);
  EXPECT_EQ(session.tick(), 42u);
  EXPECT_EQ(session.turn_count(), 21u);
}

TEST(CognitiveSession, MessageReferringToEarlierExchangesRaisesPressure) {
  CognitiveSession session;
  session.process_message("as I said earlier");
  ASSERT_EQ(session.tick(), 2u);
  EXPECT_EQ(session.state().context_pressure, 0.5 * 0.3 + 0.5 * (0.5 * 0.3 + 0.5 * 0.0));
}

// A memory word adds 0.3 before the halving. The match ignores case and counts inside longer
// words. From a turn count of 20 (but not 19), the recap layer adds 0.4 × 0.5. For example,
// "previously" at 1000 turns gives 0.3 + 0.2 = 0.5. Empty text gets only the base 0.15.
TEST(ContextPressureOf, MemoryAndRecapLayers) {
  const struct {
    std::string text;
    std::uint64_t turn_count;
    double pressure;
  } cases[] = {
      {"hello", 0, 0.3 * 0.5},
      {"what did you say earlier", 0, (0.3 + 0.3) * 0.5},
      {"EARLIER", 19, (0.3 + 0.3) * 0.5},
      {"do it beforehand", 0, (0.3 + 0.3) * 0.5},  // inside a word counts
      {"\u00dcber the PREVIOUS one", 0, (0.3 + 0.3) * 0.5},
      {"hello", 20, 0.3 * 0.5 + 0.4 * 0.5},
      {"previously", 1000, (0.3 + 0.3) * 0.5 + 0.4 * 0.5},
      {"", 0, 0.3 * 0.5},
  };
  for (const auto& c : cases) EXPECT_EQ(context_pressure_of(c.text, c.turn_count), c.pressure) << c.text;
}

// The surprise is the quality minus the expectation of 0.5, and the expectation moves by a quarter
// of it. For example, 3.0 gives 0.5 + 0.625 = 1.125, which is clamped to 1.0.
TEST(CognitiveSession, RatedResponseMovesTheQualityExpectation) {
  const struct {
    double quality;
    double surprise;
    double expected;
  } cases[] = {
      {1.0, 0.5, 0.625},
      {0.0, -0.5, 0.375},
      {3.0, 2.5, 1.0},    // the expectation stays clamped, the surprise does not
      {-2.0, -2.5, 0.0},
  };
  for (const auto& c : cases) {
    CognitiveSession session;
    session.process_response("Sure.", c.quality);
    EXPECT_EQ(session.state().quality_surprise, c.surprise) << c.quality;
    EXPECT_EQ(session.state().expected_quality, c.expected) << c.quality;
    // No message seen yet: no cluster, nothing learned.
    EXPECT_EQ(session.export_learned(), LearnedState{}) << c.quality;
  }
}

// NaN and both infinities leave the state and the gain exactly as they were after the finite
// rating.
TEST(CognitiveSession, NonFiniteQualityChangesNothing) {
  for (const double quality : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
    CognitiveSession session;
    session.process_message("Please explain the database migration plan");
    session.process_response("1. Back up the database.\n2. Run the migration.\n", 0.8);
    const SessionState before = session.state();
    const GainControl gain = session.gain();
    session.process_response("1. Back up the database.\n2. Run the migration.\n", quality);
    EXPECT_EQ(session.state(), before) << quality;
    EXPECT_EQ(session.gain(), gain) << quality;
  }
}

TEST(CognitiveSession, RatingIsFiledUnderTheLastMessagesCluster) {
  const std::string message = "Please explain the database migration plan";
  const std::string response = "1. First back up the database.\n2. Then run the migration.\n";
  const std::string cluster = cognition::topic_cluster_of(cognition::extract_keywords(message));
  const auto strategy = cognition::detect_response_strategy(response);
  ASSERT_FALSE(cluster.empty());
  ASSERT_TRUE(strategy.has_value());

  CognitiveSession session;
  session.process_message(message);
  // Asserted so the rating below starts from a session with zero volatility.
  ASSERT_EQ(session.state().volatility, 0.0);
  session.process_response(response, 1.0);
  // The entry moves 15% of the way from 0.5 toward the rating: 0.425 + 0.15 = 0.575, with a count
  // of 1. The same entry is filed under the cluster and under the detected strategy name.
  const SuccessEntry expected{0.85 * 0.5 + 0.15 * 1.0, 1};
  const LearnedState learned = session.export_learned();
  EXPECT_EQ(learned.response_success, (SuccessByCluster{{cluster, expected}}));
  EXPECT_EQ(learned.response_strategies,
            (StrategiesByCluster{{cluster, {{std::string(cognition::strategy_name(*strategy)), expected}}}}));
}

// "ok" yields no topic cluster, so the per-cluster maps stay empty while the quality expectation
// still moves.
TEST(CognitiveSession, EmptyClusterRecordsNothing) {
  CognitiveSession session;
  session.process_message("ok");
  ASSERT_TRUE(cognition::topic_cluster_of(session.state().message_keywords).empty());
  session.process_response("1. Do this.\n2. Do that.\n", 1.0);
  EXPECT_EQ(session.state().expected_quality, 0.625);  // the expectation still learns
  EXPECT_TRUE(session.state().response_success.empty());
  EXPECT_TRUE(session.state().response_strategies.empty());
}

TEST(CognitiveSession, SurpriseFeedsTheNextMessagesGainSteps) {
  CognitiveSession session;
  session.process_response("Sure.", 0.0);  // surprise -0.5
  session.process_message(CALM);
  ASSERT_EQ(session.tick(), 2u);
  // The gain steps use 0.5 + 0.15 × surprise = 0.425 in place of 0.5. The inner blend is 0.47375
  // and the final value is about 0.4567.
  const double u = 0.15 * -0.5 + 0.5;
  EXPECT_EQ(session.utility(), 0.35 * u + 0.65 * (0.35 * u + 0.65 * 0.5));
}

// The values are unusual on purpose: a tick above two billion that still fits in 32 bits, a
// success rate above 1 and an unknown strategy name. Import and export must pass all of them
// through unchanged.
LearnedState sample_learned() {
  LearnedState learned;
  learned.gain_mode = GainMode::Tonic;
  learned.tick = 4000000000u;
  learned.response_success = {{"deploy+docker", {0.7, 3}}, {"tests", {1.5, 1}}};
  learned.response_strategies = {{"deploy+docker", {{"StepByStep", {0.65, 2}}, {"NotAStrategy", {0.2, 9}}}}};
  return learned;
}

// The import replaces the learned state entirely, dropping what the message and rating had filed,
// but it does not touch the gain's utility.
TEST(CognitiveSession, ExportAfterImportReturnsTheImportedState) {
  CognitiveSession session;
  session.process_message("Please explain the database migration plan");
  session.process_response("Done.", 0.9);
  session.import_learned(sample_learned());
  EXPECT_EQ(session.export_learned(), sample_learned());
  EXPECT_EQ(session.utility(), session.gain().utility);  // untouched by the import

  CognitiveSession fresh;
  fresh.import_learned(LearnedState{});
  EXPECT_EQ(fresh.export_learned(), LearnedState{});
  EXPECT_EQ(fresh.utility(), 0.5);
}

// The tick is 32 bits: two settling steps from the largest value wrap around to 1, and the
// imported Neutral mode stays.
TEST(CognitiveSession, ImportedTickKeepsCountingAndWraps) {
  CognitiveSession session;
  LearnedState learned;
  learned.tick = std::numeric_limits<std::uint32_t>::max();
  learned.gain_mode = GainMode::Neutral;
  session.import_learned(learned);
  session.process_message(CALM);
  EXPECT_EQ(session.tick(), 1u);  // two steps past the largest value
  EXPECT_EQ(session.gain_mode(), GainMode::Neutral);
}

// The texts are empty, invalid UTF-8, very long, NUL bytes and whitespace. Each one still counts
// as a turn and keeps arousal within [0, 1], the window within its bound and volatility a number.
TEST(CognitiveSession, AcceptsAnyText) {
  CognitiveSession session;
  for (const std::string text : {std::string(), std::string("\xff\xfe\xfd"), std::string(5000, '!'),
                                 std::string("\0\0", 2), std::string(" \t\n")}) {
    session.process_message(text);
    const SessionState& s = session.state();
    EXPECT_GE(s.arousal, 0.0);
    EXPECT_LE(s.arousal, 1.0);
    EXPECT_LE(s.arousal_changes.size(), AROUSAL_WINDOW);
    EXPECT_FALSE(std::isnan(s.volatility));
  }
  EXPECT_EQ(session.turn_count(), 5u);
}

}  // namespace
}  // namespace velt::session
