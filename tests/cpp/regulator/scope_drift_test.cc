// Scope drift: the score and drift tokens of keyword lists, and the warning through the regulator.
#include "regulator/scope_drift.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

using Words = std::vector<std::string>;

// Checks measure_scope_drift and list_drift_tokens on keyword lists, then the ScopeDriftWarn
// decision that the regulator builds from a TurnStart's keywords and the following TurnComplete.
// The score is the share of response keywords missing from the task keywords, compared byte for
// byte, and it has no value when either list is empty. The drift tokens are those missing keywords
// in response order. Through the regulator, a response that drifts by half gives a warning
// carrying the score, the drift tokens and the task keywords, and the next TurnStart clears the
// response keywords.
TEST(ScopeDrift, ScoreAndDriftTokensOfKeywordLists) {
  struct Case {
    const char* name;
    Words task;
    Words response;
    std::optional<double> score;
    Words drift_tokens;
  };
  const std::vector<Case> cases = {
      {"half the response is new", {"api", "cache", "redis"}, {"cache", "kafka", "redis", "stream"}, 0.5, {"kafka", "stream"}},
      {"response within the task", {"api", "cache", "redis"}, {"cache", "redis"}, 0.0, {}},
      {"nothing in common", {"api", "cache"}, {"kafka", "stream"}, 1.0, {"kafka", "stream"}},
      {"one of three", {"alpha"}, {"alpha", "beta", "gamma"}, 2.0 / 3.0, {"beta", "gamma"}},
      {"no task keywords", {}, {"kafka", "stream"}, std::nullopt, {"kafka", "stream"}},
      {"no response keywords", {"api"}, {}, std::nullopt, {}},
      {"equality is byte for byte", {"cache"}, {"Cache", "cache"}, 0.5, {"Cache"}},
  };
  for (const auto& c : cases) {
    const auto score = measure_scope_drift(c.task, c.response);
    ASSERT_EQ(score.has_value(), c.score.has_value()) << c.name;
    if (score) EXPECT_DOUBLE_EQ(*score, *c.score) << c.name;
    EXPECT_EQ(list_drift_tokens(c.task, c.response), c.drift_tokens) << c.name;
  }
}

// Of the forty task keywords w100 to w139, w105 and w139 match while w200 and zzz do not. That
// makes two of four response keywords drift, a score of 0.5.
TEST(ScopeDrift, LongTaskListsGiveTheSameAnswers) {
  Words task;
  for (int i = 0; i < 40; ++i) task.push_back("w" + std::to_string(100 + i));
  const Words response = {"w105", "w139", "w200", "zzz"};
  ASSERT_TRUE(measure_scope_drift(task, response).has_value());
  EXPECT_DOUBLE_EQ(*measure_scope_drift(task, response), 0.5);
  EXPECT_EQ(list_drift_tokens(task, response), (Words{"w200", "zzz"}));
}

TEST(ScopeDrift, RegulatorWarnsAtHalfAndCopiesTheTaskKeywords) {
  auto r = Regulator::for_user("u");
  // "the" is left out of the keywords, and the rest come back sorted: api, cache, redis.
  r.on_event(LLMEvent{TurnStart{"the api redis cache"}});
  EXPECT_EQ(r.task_keywords(), (Words{"api", "cache", "redis"}));
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);  // no response yet

  // The response keywords are cache, kafka, redis and stream, two of them outside the task, so the
  // score is 0.5, which is enough for a warning.
  r.on_event(LLMEvent{TurnComplete{"Use cache, kafka, redis stream."}});
  const Decision d = r.decide();
  ASSERT_EQ(d.kind(), DecisionKind::ScopeDriftWarn);
  const auto& warn = std::get<ScopeDriftWarn>(d.value);
  EXPECT_EQ(warn.drift_score, 0.5);
  EXPECT_EQ(warn.drift_tokens, (Words{"kafka", "stream"}));
  EXPECT_EQ(warn.task_tokens, (Words{"api", "cache", "redis"}));

  // A new TurnStart empties the response keywords, so there is nothing to score until the next
  // response.
  r.on_event(LLMEvent{TurnStart{"the api redis cache"}});
  EXPECT_TRUE(r.response_keywords().empty());
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);
}

// Every word of this message is left out, so the task list and the cluster are empty. The score
// then has no value, and the decision stays Continue.
TEST(ScopeDrift, StopWordMessageHasNoClusterAndNeverDrifts) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"how are you now?"}});
  EXPECT_TRUE(r.task_keywords().empty());
  EXPECT_EQ(r.current_topic_cluster(), "");
  r.on_event(LLMEvent{TurnComplete{"kafka stream pipeline"}});
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);
}

TEST(ScopeDrift, TurnStartSetsTheTopicCluster) {
  auto r = Regulator::for_user("u");
  EXPECT_EQ(r.current_topic_cluster(), "");
  // The cluster comes from the message alone, in lower case, so "Configure" appears as
  // "configure".
  r.on_event(LLMEvent{TurnStart{"Configure the redis cache"}});
  EXPECT_EQ(r.current_topic_cluster(), "cache+configure");
}

// Without a TurnStart there are no task keywords, so the response cannot be scored and no warning
// is given.
TEST(ScopeDrift, ResponseWithoutTurnStartHasNoScore) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnComplete{"kafka stream pipeline"}});
  EXPECT_EQ(r.decide().kind(), DecisionKind::Continue);
}

}  // namespace
}  // namespace velt::regulator
