// The tool accessors of the current turn and the flat metrics map.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

using Metrics = std::vector<std::pair<std::string_view, double>>;

// A fresh regulator reports eight keys in this fixed order, with confidence 0.5 and the default
// cap of 10000 as the only non-zero values.
TEST(Metrics, FreshRegulatorReportsTheEightKeysInOrder) {
  const auto r = Regulator::for_user("u");
  const Metrics expected = {
      {"velt.confidence", 0.5},
      {"velt.logprob_coverage", 0.0},
      {"velt.total_tokens_out", 0.0},
      {"velt.cost_cap_tokens", 10000.0},
      {"velt.tool_total_calls", 0.0},
      {"velt.tool_total_duration_ms", 0.0},
      {"velt.tool_failure_count", 0.0},
      {"velt.implicit_corrections_count", 0.0},
  };
  EXPECT_EQ(r.metrics_snapshot(), expected);
}

// The figures cover only the current turn: 120 + 30 = 150 ms, one failed result, and a new
// TurnStart resets all four to zero.
TEST(Metrics, ToolFiguresOfTheCurrentTurn) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"look it up"}});
  for (const char* name : {"search", "search", "fetch"}) r.on_event(LLMEvent{ToolCall{name, std::nullopt}});
  r.on_event(LLMEvent{ToolResult{"search", true, 120, std::nullopt}});
  r.on_event(LLMEvent{ToolResult{"fetch", false, 30, std::string("404")}});

  EXPECT_EQ(r.tool_total_calls(), 3u);
  EXPECT_EQ(r.tool_counts_by_name(), (std::map<std::string, std::uint64_t>{{"search", 2}, {"fetch", 1}}));
  EXPECT_EQ(r.tool_total_duration_ms(), 150u);
  EXPECT_EQ(r.tool_failure_count(), 1u);

  r.on_event(LLMEvent{TurnStart{"next"}});
  EXPECT_EQ(r.tool_total_calls(), 0u);
  EXPECT_TRUE(r.tool_counts_by_name().empty());
  EXPECT_EQ(r.tool_total_duration_ms(), 0u);
  EXPECT_EQ(r.tool_failure_count(), 0u);
}

// A result with no call still adds its duration and its failure, while the call counts stay at
// zero.
TEST(Metrics, ResultsWithoutCallsCountOnlyInResultFigures) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{ToolResult{"orphan", false, 7, std::nullopt}});
  EXPECT_EQ(r.tool_total_calls(), 0u);
  EXPECT_TRUE(r.tool_counts_by_name().empty());
  EXPECT_EQ(r.tool_total_duration_ms(), 7u);
  EXPECT_EQ(r.tool_failure_count(), 1u);
}

// 2^64 - 1 plus 2 wraps to 1 rather than saturating.
TEST(Metrics, DurationSumWrapsModulo2To64) {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{ToolResult{"a", true, 18446744073709551615ull, std::nullopt}});
  r.on_event(LLMEvent{ToolResult{"b", true, 2, std::nullopt}});
  EXPECT_EQ(r.tool_total_duration_ms(), 1u);
}

// The 32-bit maximum of 4294967295 output tokens comes through as an exact double, the cap follows
// with_cost_cap, and confidence and coverage come from the four token logprobs.
TEST(Metrics, SnapshotFollowsTheState) {
  auto r = Regulator::for_user("u");
  r.with_cost_cap(500);
  r.on_event(LLMEvent{TurnStart{"look it up"}});
  for (const double lp : {-1.0, -3.0, 0.0, 0.5}) r.on_event(LLMEvent{Token{"t", lp, 0}});
  r.on_event(LLMEvent{ToolCall{"search", std::nullopt}});
  r.on_event(LLMEvent{ToolResult{"search", false, 40, std::nullopt}});
  r.on_event(LLMEvent{Cost{10, 4294967295u, 5, std::nullopt}});

  const auto snapshot = r.metrics_snapshot();
  ASSERT_EQ(snapshot.size(), 8u);
  const std::vector<std::pair<std::string_view, double>> expected = {
      {"velt.confidence", 5.0 / 6.0},
      {"velt.logprob_coverage", 0.5},
      {"velt.total_tokens_out", 4294967295.0},
      {"velt.cost_cap_tokens", 500.0},
      {"velt.tool_total_calls", 1.0},
      {"velt.tool_total_duration_ms", 40.0},
      {"velt.tool_failure_count", 1.0},
      {"velt.implicit_corrections_count", 0.0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(snapshot[i].first, expected[i].first);
    // NEAR, since 5.0 / 6.0 is not exact in binary.
    EXPECT_NEAR(snapshot[i].second, expected[i].second, 1e-12) << expected[i].first;
  }
}

// The figures are kept as events arrive; after every event of a long mixed
// stream they must equal a count over the records the turn holds.
TEST(Metrics, ToolFiguresAlwaysEqualACountOverTheTurnsRecords) {
  auto r = Regulator::for_user("u");
  // The names include an empty one, ones differing only in case or by a trailing space, and a raw
  // byte, so the regulator's per-name counts must match the plain string-keyed recount of the same
  // records.
  const std::string names[] = {"search", "", "Search", "fetch", "\xff", "search ", "a"};
  // Durations this close to 2^64 make the running sum wrap many times over the stream.
  constexpr std::uint64_t NEAR_WRAP = 18446744073709551615ull - 5;
  std::uint64_t state = 12345;
  // A fixed-seed linear congruential generator that returns the top 31 bits, so every run sees the
  // same stream of events.
  auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; };
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t pick = next();
    // About one event in 97 starts a new turn and clears the records; otherwise even picks are
    // calls and odd picks are results, failing when pick % 3 is 1.
    if (pick % 97 == 0) {
      r.on_event(LLMEvent{TurnStart{"again"}});
    } else if (pick % 2 == 0) {
      r.on_event(LLMEvent{ToolCall{names[pick % 7], std::nullopt}});
    } else {
      // About one result in eleven gets the near-wrap duration.
      const std::uint64_t duration = pick % 11 == 1 ? NEAR_WRAP : pick % 1000;
      r.on_event(LLMEvent{ToolResult{names[pick % 7], pick % 3 != 1, duration, std::nullopt}});
    }

    // The reference figures are recounted from scratch from the turn's records after each event.
    std::map<std::string, std::uint64_t> counts;
    for (const auto& call : r.turn_tool_calls()) ++counts[call.tool_name];
    std::uint64_t duration = 0, failures = 0;
    for (const auto& result : r.turn_tool_results()) {
      // Unsigned addition wraps modulo 2^64, the same sum the regulator is expected to keep.
      duration += result.duration_ms;
      failures += result.success ? 0 : 1;
    }
    ASSERT_EQ(r.tool_counts_by_name(), counts) << "after event " << i;
    ASSERT_EQ(r.tool_total_calls(), r.turn_tool_calls().size()) << "after event " << i;
    ASSERT_EQ(r.tool_total_duration_ms(), duration) << "after event " << i;
    ASSERT_EQ(r.tool_failure_count(), failures) << "after event " << i;
    const auto snapshot = r.metrics_snapshot();
    // Indices 5 and 6 are the duration and failure keys in the fixed order; both sides convert the
    // same integer, so exact equality holds.
    ASSERT_EQ(snapshot[5].second, static_cast<double>(duration)) << "after event " << i;
    ASSERT_EQ(snapshot[6].second, static_cast<double>(failures)) << "after event " << i;
  }
}

}  // namespace
}  // namespace velt::regulator
