// The regulator hands every user message and every rated response to its session.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

// Checks what the regulator passes to its session: each TurnStart is perceived as one turn, and a
// quality rating reaches the session only when it takes a pending response. The rating is filed
// under the topic cluster of the newest perceived message, which may be later than the response's
// own. The response's strategy is learned under that same cluster. The session gets the raw
// feedback value, while the regulator's history keeps a clamped copy, and restore rebuilds a
// regulator from learned state and stored patterns.
LLMEvent turn_start(std::string text) { return LLMEvent{TurnStart{std::move(text)}}; }
LLMEvent turn_complete(std::string text) { return LLMEvent{TurnComplete{std::move(text)}}; }
LLMEvent quality(double q) { return LLMEvent{QualityFeedback{q, std::nullopt}}; }

TEST(SessionHandOff, EveryUserMessageIsPerceived) {
  Regulator regulator = Regulator::for_user("alice");
  regulator.on_event(turn_start("Configure the redis cache"));
  EXPECT_EQ(regulator.session().turn_count(), 1u);
  // A calm message settles in two iterations, one gain step each.
  EXPECT_EQ(regulator.export_learned().tick, 2u);
  regulator.on_event(turn_start("and the postgres pool"));
  EXPECT_EQ(regulator.session().turn_count(), 2u);
}

TEST(SessionHandOff, FeedbackWithoutPendingResponseDoesNotReachTheSession) {
  Regulator regulator = Regulator::for_user("alice");
  regulator.on_event(turn_start("Configure the redis cache"));
  regulator.on_event(quality(0.9));
  EXPECT_TRUE(regulator.export_learned().response_success.empty());
  // With no pending response the rating never reaches the session, so expected quality stays at
  // its starting 0.5.
  EXPECT_EQ(regulator.session().state().expected_quality, 0.5);
}

TEST(SessionHandOff, RatedResponseIsFiledUnderTheNewestMessage) {
  // Response A stays pending across the next turn_start; the rating then lands
  // under the cluster of the message perceived in between.
  Regulator regulator = Regulator::for_user("alice");
  regulator.on_event(turn_start("Configure the redis cache"));
  regulator.on_event(turn_complete("Sure, it is 42."));
  regulator.on_event(turn_start("Tune the kafka stream"));
  regulator.on_event(quality(0.9));
  const session::LearnedState learned = regulator.export_learned();
  ASSERT_EQ(learned.response_success.size(), 1u);
  const auto& [cluster, entry] = *learned.response_success.begin();
  EXPECT_EQ(cluster, "kafka+stream");
  EXPECT_EQ(entry.count, 1u);
  // The first rating moves the rate from 0.5 with weight 0.15: 0.85 × 0.5 + 0.15 × 0.9 = 0.56.
  EXPECT_DOUBLE_EQ(entry.success_rate, 0.85 * 0.5 + 0.15 * 0.9);
  // "Sure, it is 42." is a direct answer: its strategy is learned under the same cluster.
  EXPECT_EQ(learned.response_strategies.at("kafka+stream").count("DirectAnswer"), 1u);
  EXPECT_FALSE(regulator.pending_response().has_value());
}

TEST(SessionHandOff, RawQualityGoesThroughUnclamped) {
  Regulator regulator = Regulator::for_user("alice");
  regulator.on_event(turn_start("Configure the redis cache"));
  regulator.on_event(turn_complete("Sure, it is 42."));
  regulator.on_event(quality(1.7));
  // The history keeps the clamped 1.0; the session sees 1.7.
  EXPECT_EQ(regulator.quality_history().size(), 1u);
  // The surprise is the raw 1.7 minus the expected 0.5, which is 1.2; with the clamped value it
  // would have been 0.5.
  EXPECT_DOUBLE_EQ(regulator.session().state().quality_surprise, 1.7 - 0.5);
}

TEST(SessionHandOff, NonFiniteQualityTakesTheResponseButTeachesNothing) {
  Regulator regulator = Regulator::for_user("alice");
  regulator.on_event(turn_start("Configure the redis cache"));
  regulator.on_event(turn_complete("Sure, it is 42."));
  // NaN still takes the pending response, but the session records no success entry for it.
  regulator.on_event(quality(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(regulator.pending_response().has_value());
  EXPECT_TRUE(regulator.export_learned().response_success.empty());
}

TEST(Restore, ImportsLearnedStateAndReplaysPatternsUnderTheirKeys) {
  session::LearnedState learned;
  learned.gain_mode = session::GainMode::Phasic;
  learned.tick = 7;
  learned.response_success["cache+redis"] = {0.7, 3};
  CorrectionPattern pattern{"bob", "other", "corrections_on_other", 12, 0.6, {"newest", "middle", "oldest"}};
  // The pattern under the empty key is not replayed. The other one is owned by alice afterwards,
  // and its learned_from_turns reads 3 instead of the stored 12.
  const Regulator restored = Regulator::restore("alice", learned, {{"cache+redis", pattern}, {"", pattern}});
  EXPECT_EQ(restored.user_id(), "alice");
  EXPECT_EQ(restored.export_learned(), learned);
  const std::vector<CorrectionPattern> patterns = restored.list_patterns();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].user_id, "alice");
  EXPECT_EQ(patterns[0].topic_cluster, "cache+redis");
  EXPECT_EQ(patterns[0].learned_from_turns, 3u);
  EXPECT_EQ(patterns[0].example_corrections, (std::vector<std::string>{"newest", "middle", "oldest"}));
  // Restore takes no cost cap, so the default applies, and the session's utility starts at 0.5.
  EXPECT_EQ(restored.cost_cap_tokens(), DEFAULT_COST_CAP_TOKENS);
  EXPECT_EQ(restored.session().utility(), 0.5);
}

}  // namespace
}  // namespace velt::regulator
