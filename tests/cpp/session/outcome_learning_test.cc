// Learned statistics: learning rate and the per-cluster, per-strategy averages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "session/outcome_learning.h"

namespace velt::session {
namespace {

using cognition::ResponseStrategy;

// Volatility below 0.2 gives 0.15, 0.2 through 0.5 gives 0.25, and above 0.5 gives 0.375. NaN
// fails both comparisons and falls to the middle rate.
TEST(LearningRate, FollowsVolatility) {
  const struct {
    double volatility;
    double rate;
  } cases[] = {
      {0.0, 0.15},  {0.1999, 0.15}, {0.2, 0.25},  {0.35, 0.25},
      {0.5, 0.25},  {0.5001, 0.375}, {1.0, 0.375}, {std::numeric_limits<double>::quiet_NaN(), 0.25},
  };
  for (const auto& c : cases) EXPECT_EQ(learning_rate(c.volatility), c.rate) << c.volatility;
}

TEST(RecordOutcome, FirstRatingOfAClusterAndStrategy) {
  SuccessByCluster success;
  StrategiesByCluster strategies;
  record_outcome(success, strategies, "deploy+docker", ResponseStrategy::StepByStep, 1.0, 0.0);

  // A new entry starts at rate 0.5 and count 0. Zero volatility selects the rate 0.15, so 0.85 *
  // 0.5 + 0.15 * 1.0 = 0.575, stored alike under the cluster and under the strategy's name.
  const SuccessEntry expected{0.85 * 0.5 + 0.15 * 1.0, 1};
  EXPECT_DOUBLE_EQ(expected.success_rate, 0.575);
  EXPECT_EQ(success, (SuccessByCluster{{"deploy+docker", expected}}));
  EXPECT_EQ(strategies, (StrategiesByCluster{{"deploy+docker", {{"StepByStep", expected}}}}));
}

TEST(RecordOutcome, VolatileSessionsLearnFaster) {
  SuccessByCluster success;
  StrategiesByCluster strategies;
  record_outcome(success, strategies, "deploy", ResponseStrategy::ClarifyFirst, 0.0, 0.6);
  // Volatility 0.6 selects 0.375, so a zero rating pulls the 0.5 start down to 0.3125.
  EXPECT_EQ(success.at("deploy").success_rate, 0.625 * 0.5 + 0.375 * 0.0);
  EXPECT_EQ(success.at("deploy").success_rate, 0.3125);
  EXPECT_EQ(strategies.at("deploy").at("ClarifyFirst").success_rate, 0.3125);
}

TEST(RecordOutcome, WithoutStrategyOnlyTheClusterLearns) {
  SuccessByCluster success;
  StrategiesByCluster strategies;
  record_outcome(success, strategies, "deploy", std::nullopt, 1.0, 0.0);
  EXPECT_EQ(success.at("deploy").count, 1u);
  // No strategy means the strategy map gets no entry, not even an empty one for the cluster.
  EXPECT_TRUE(strategies.empty());
}

TEST(RecordOutcome, RatingsAccumulatePerKey) {
  SuccessByCluster success;
  StrategiesByCluster strategies;
  record_outcome(success, strategies, "deploy", ResponseStrategy::ExecuteTask, 1.0, 0.0);
  record_outcome(success, strategies, "deploy", ResponseStrategy::DirectAnswer, 0.0, 0.3);
  record_outcome(success, strategies, "tests", std::nullopt, 2.0, 0.0);  // outside [0, 1]: used unchanged

  const double first = 0.85 * 0.5 + 0.15 * 1.0;
  // The cluster entry takes both ratings: 0.575 from the first, then at volatility 0.3 the rate
  // 0.25 gives 0.75 * 0.575 = 0.43125 with count 2. Each strategy's entry starts fresh from 0.5.
  EXPECT_EQ(success.at("deploy"), (SuccessEntry{0.75 * first + 0.25 * 0.0, 2}));
  EXPECT_EQ(strategies.at("deploy").at("ExecuteTask"), (SuccessEntry{first, 1}));
  EXPECT_EQ(strategies.at("deploy").at("DirectAnswer"), (SuccessEntry{0.75 * 0.5 + 0.25 * 0.0, 1}));
  // The rating 2.0 is blended unclamped: 0.425 + 0.3 = 0.725.
  EXPECT_EQ(success.at("tests"), (SuccessEntry{0.85 * 0.5 + 0.15 * 2.0, 1}));
  EXPECT_EQ(strategies.count("tests"), 0u);
}

TEST(RecordOutcome, CountWrapsAround) {
  SuccessByCluster success{{"deploy", SuccessEntry{0.5, std::numeric_limits<std::uint32_t>::max()}}};
  StrategiesByCluster strategies;
  record_outcome(success, strategies, "deploy", std::nullopt, 0.5, 0.0);
  // count is unsigned 32-bit and wraps from its maximum to 0.
  EXPECT_EQ(success.at("deploy").count, 0u);
}

}  // namespace
}  // namespace velt::session
