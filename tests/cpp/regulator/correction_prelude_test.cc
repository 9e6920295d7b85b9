// The correction reminder and its injection before a prompt, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

// The list runs newest first, the reverse of the order corrected_on_api_cache sends them, and has
// no trailing newline, so the equality checks below compare every byte.
const std::string EXPECTED_PRELUDE =
    "User has previously corrected responses on this topic with:\n"
    "- new!\n"
    "- no, the new api\n"
    "- use the new api";

// Gives the api+cache cluster three corrections, each sent with the flag set to true, which the
// tests below expect to be enough for a prelude.
Regulator corrected_on_api_cache() {
  auto r = Regulator::for_user("u");
  r.on_event(LLMEvent{TurnStart{"the api redis cache"}});  // cluster api+cache
  for (const char* text : {"use the new api", "no, the new api", "new!"}) {
    r.on_event(LLMEvent{UserCorrection{text, true}});
  }
  return r;
}

TEST(CorrectionPrelude, ListsTheNewestCorrectionsUnderTheHeader) {
  const auto r = corrected_on_api_cache();
  EXPECT_EQ(r.corrections_prelude(), EXPECTED_PRELUDE);
  // The injected prompt is the prelude, a blank line, then the request after a "Current request: "
  // label.
  EXPECT_EQ(r.inject_corrections("fix the client"), EXPECTED_PRELUDE + "\n\nCurrent request: fix the client");
}

TEST(CorrectionPrelude, OnlyTheThreeNewestAppear) {
  auto r = corrected_on_api_cache();
  // A fourth correction pushes "use the new api" out of the list, so only the three newest are
  // shown, still newest first.
  r.on_event(LLMEvent{UserCorrection{"fourth", true}});
  EXPECT_EQ(r.corrections_prelude(),
            "User has previously corrected responses on this topic with:\n- fourth\n- new!\n- no, the new api");
}

// Each block removes the prelude in a different way: no corrections, a turn in another cluster, a
// circuit break, and a scope drift warning.
TEST(CorrectionPrelude, AbsentWithoutAProceduralWarning) {
  const auto fresh = Regulator::for_user("u");
  EXPECT_FALSE(fresh.corrections_prelude().has_value());
  EXPECT_EQ(fresh.inject_corrections("fix the client"), "fix the client");
  EXPECT_EQ(fresh.inject_corrections(""), "");

  auto elsewhere = corrected_on_api_cache();
  elsewhere.on_event(LLMEvent{TurnStart{"kafka stream"}});
  EXPECT_FALSE(elsewhere.corrections_prelude().has_value());
  EXPECT_EQ(elsewhere.inject_corrections("fix the client"), "fix the client");

  auto cost_break = corrected_on_api_cache();
  // 20000 output tokens pass the default cap of 10000 and three qualities of 0.1 are poor, so the
  // break outranks the procedural warning and the prelude goes with it.
  cost_break.on_event(LLMEvent{Cost{0, 20000, 0, std::nullopt}});
  for (int i = 0; i < 3; ++i) cost_break.on_event(LLMEvent{QualityFeedback{0.1, std::nullopt}});
  EXPECT_EQ(cost_break.decide().kind(), DecisionKind::CircuitBreak);
  EXPECT_FALSE(cost_break.corrections_prelude().has_value());

  auto drifted = corrected_on_api_cache();
  // A completed response on other topics gives a drift warning, which also outranks the procedural
  // warning and so leaves the prompt unchanged.
  drifted.on_event(LLMEvent{TurnComplete{"kafka stream topics"}});
  EXPECT_EQ(drifted.decide().kind(), DecisionKind::ScopeDriftWarn);
  EXPECT_EQ(drifted.inject_corrections("fix the client"), "fix the client");
}

}  // namespace
}  // namespace velt::regulator
