// Corrections reaching the memory: explicit ones, and quick same-topic retries
// inside the implicit-correction window (measured on a fake clock).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Drives the regulator through turn, response and correction events on a fake clock, checking
// which corrections reach its correction memory. fake_now is a file-wide instant returned by
// read_fake_clock. The fixture, and some loops, reset it to 1000 s before each run, and tests move
// it by hand between events. Explicit corrections are filed under the current turn's topic cluster
// only when they correct the last turn. A new turn on the same cluster that starts within the
// configured window after a response is filed as an implicit correction.
MonotonicInstant fake_now{};
MonotonicInstant read_fake_clock() { return fake_now; }

class CorrectionIntake : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = MonotonicInstant{} + 1000s; }
};

LLMEvent turn_start(const std::string& message) { return LLMEvent{TurnStart{message}}; }
LLMEvent turn_complete() { return LLMEvent{TurnComplete{"an answer"}}; }
LLMEvent correction(const std::string& text, bool corrects_last) { return LLMEvent{UserCorrection{text, corrects_last}}; }

TEST_F(CorrectionIntake, ExplicitCorrectionsNeedATurnAndCorrectsLast) {
  auto r = Regulator::for_user("u", &read_fake_clock);
  r.on_event(correction("before any turn", true));
  r.on_event(turn_start("the api redis cache"));  // cluster api+cache
  r.on_event(correction("not about the last turn", false));
  // The first correction came before any turn, and the second does not claim to correct the last
  // turn, so the memory is still empty.
  EXPECT_TRUE(r.list_patterns().empty());
  EXPECT_TRUE(r.correction_memory().corrections_of("api+cache").empty());

  for (const char* text : {"use v2", "no, v2", "v2!"}) r.on_event(correction(text, true));
  EXPECT_EQ(r.correction_memory().corrections_of("api+cache"), (Texts{"use v2", "no, v2", "v2!"}));
  // None of these corrections came from a retry, so the implicit counter stays at zero.
  EXPECT_EQ(r.implicit_corrections_count(), 0u);
  const auto patterns = r.list_patterns();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].topic_cluster, "api+cache");
  // Three corrections on one cluster produce a pattern, and with it a procedural-warning decision.
  EXPECT_EQ(r.decide().kind(), DecisionKind::ProceduralWarning);
}

TEST_F(CorrectionIntake, CorrectionAfterTheResponseIsFiledUnderTheAnsweredTurn) {
  auto r = Regulator::for_user("u", &read_fake_clock);
  r.on_event(turn_start("kafka stream"));
  r.on_event(turn_complete());
  r.on_event(correction("wrong topic", true));
  // The answered turn's cluster stays current after TurnComplete, so the correction is filed
  // there.
  EXPECT_EQ(r.correction_memory().corrections_of("kafka+stream"), (Texts{"wrong topic"}));
}

TEST_F(CorrectionIntake, RetryWithinTheWindowOnTheSameClusterIsACorrection) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds gap;
    const char* retry_message;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"inside the window", 10s, "configure redis cache again", true},
      {"exactly at the edge", 30s, "configure redis cache again", true},
      {"one nanosecond past it", 30s + 1ns, "configure redis cache again", false},
      {"far past it", 45s, "configure redis cache again", false},
      {"no time passed", 0s, "configure redis cache again", true},
      {"another cluster", 5s, "kafka stream instead", false},
      {"empty cluster", 5s, "how are you?", false},
  };
  for (const auto& c : cases) {
    // Each case restores the clock and builds a fresh regulator, so counts and memory do not carry
    // over between cases.
    fake_now = MonotonicInstant{} + 1000s;
    auto r = Regulator::for_user("u", &read_fake_clock);
    // The window is set before the first response so that the response time gets noted; setting it
    // must give back no value.
    ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
    r.on_event(turn_start("configure the redis cache"));
    // The cluster joins two of the message's words in sorted order with '+'.
    ASSERT_EQ(r.current_topic_cluster(), "cache+configure");
    r.on_event(turn_complete());
    fake_now += c.gap;
    r.on_event(turn_start(c.retry_message));
    // The window is inclusive: a gap of exactly 30 s counts, 30 s plus 1 ns does not. A retry on
    // another cluster, or on none, is never filed under either cluster.
    if (c.recorded) {
      EXPECT_EQ(r.implicit_corrections_count(), 1u) << c.name;
      EXPECT_EQ(r.correction_memory().corrections_of("cache+configure"), (Texts{c.retry_message})) << c.name;
    } else {
      EXPECT_EQ(r.implicit_corrections_count(), 0u) << c.name;
      EXPECT_TRUE(r.correction_memory().corrections_of("cache+configure").empty()) << c.name;
      EXPECT_TRUE(r.correction_memory().corrections_of(r.current_topic_cluster()).empty()) << c.name;
    }
  }
}

TEST_F(CorrectionIntake, SecondRetryIsJudgedAgainstTheSameResponseTime) {
  auto r = Regulator::for_user("u", &read_fake_clock);
  ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
  r.on_event(turn_start("redis cache"));  // cluster cache+redis
  r.on_event(turn_complete());
  fake_now += 10s;
  r.on_event(turn_start("redis cache, second try"));
  fake_now += 15s;  // 25 s after the response
  r.on_event(turn_start("redis cache, third try"));
  // Both retries are measured from the one response at 1000 s, not from the retry before them, so
  // gaps of 10 s and 25 s fall inside the window.
  EXPECT_EQ(r.implicit_corrections_count(), 2u);
  fake_now += 10s;  // 35 s after the response
  r.on_event(turn_start("redis cache, fourth try"));
  // At 35 s the fourth try is outside, even though it came only 10 s after the third.
  EXPECT_EQ(r.implicit_corrections_count(), 2u);
  EXPECT_EQ(r.correction_memory().corrections_of("cache+redis"),
            (Texts{"redis cache, second try", "redis cache, third try"}));
}

TEST_F(CorrectionIntake, ClockReadingEarlierThanTheResponseCountsAsNoDelay) {
  auto r = Regulator::for_user("u", &read_fake_clock);
  ASSERT_FALSE(r.with_implicit_correction_window_secs(1.0).has_value());
  r.on_event(turn_start("redis cache"));
  r.on_event(turn_complete());
  fake_now -= 100s;
  r.on_event(turn_start("redis cache again"));
  // Moving the clock 100 s back still records a correction: the negative gap counts as zero, which
  // fits inside even a 1 s window.
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
}

TEST_F(CorrectionIntake, WithoutAWindowNothingIsSynthesised) {
  auto r = Regulator::for_user("u", &read_fake_clock);
  r.on_event(turn_start("redis cache"));
  r.on_event(turn_complete());
  // A window set after the response does not see it: the time was never noted.
  ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
  fake_now += 1s;
  r.on_event(turn_start("redis cache again"));
  EXPECT_EQ(r.implicit_corrections_count(), 0u);
  EXPECT_TRUE(r.correction_memory().corrections_of("cache+redis").empty());
}

TEST_F(CorrectionIntake, ImplicitAndExplicitCorrectionsShareOneList) {
  auto r = Regulator::for_user("u", &read_fake_clock);
  ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
  r.on_event(turn_start("redis cache"));
  r.on_event(correction("explicit one", true));
  r.on_event(turn_complete());
  fake_now += 2s;
  r.on_event(turn_start("redis cache retry"));
  r.on_event(correction("explicit two", true));
  EXPECT_EQ(r.correction_memory().corrections_of("cache+redis"),
            (Texts{"explicit one", "redis cache retry", "explicit two"}));
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
  // Three corrections in total reach the pattern threshold, which gives the procedural warning.
  EXPECT_EQ(r.decide().kind(), DecisionKind::ProceduralWarning);
}

}  // namespace
}  // namespace velt::regulator
