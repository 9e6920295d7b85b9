// export_json and from_json on real regulators: the exact text of a new one,
// what a restore rebuilds and what it leaves at its defaults.
#include "regulator/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace velt::regulator::snapshot {
namespace {

// The full export of a regulator for user alice that has learned nothing and holds no patterns.
// Fields come out in a fixed order with no whitespace, so the tests compare the text byte for
// byte.
const char* const EMPTY_ALICE =
    R"({"user_id":"alice","learned":{"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{}},"correction_patterns":{}})";

// Export, restore and export again must give the same text. An empty state therefore has to
// survive the trip with nothing added or reordered.
TEST(Snapshot, NewRegulatorExportsItsExactTextAndRestoresToIt) {
  const Regulator alice = Regulator::for_user("alice");
  EXPECT_EQ(export_json(alice), EMPTY_ALICE);
  auto restored = from_json(EMPTY_ALICE);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(restored.value().user_id(), "alice");
  EXPECT_EQ(export_json(restored.value()), EMPTY_ALICE);
}

// Each setting here is changed or accumulated before export, and each reads its default or zero
// after the restore. That shows the document carries only the user id, the learned state and the
// patterns.
TEST(Snapshot, RestoreResetsWhatTheDocumentDoesNotCarry) {
  Regulator r = Regulator::for_user("bob");
  r.with_cost_cap(50);
  // An empty optional means the window of 30.0 seconds was accepted.
  ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
  r.on_event(LLMEvent{Cost{10, 400, 5, std::nullopt}});
  // Checked before export, so the zero after the restore can only come from the restore itself.
  ASSERT_EQ(r.total_tokens_out(), 400u);
  auto restored = from_json(export_json(r));
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(restored.value().user_id(), "bob");
  EXPECT_EQ(restored.value().cost_cap_tokens(), DEFAULT_COST_CAP_TOKENS);
  EXPECT_EQ(restored.value().total_tokens_out(), 0u);
  EXPECT_EQ(restored.value().implicit_corrections_count(), 0u);
}

// The document lists the keys out of order and includes an empty cluster key, a success rate of
// 2.5 and a strategy called NotAStrategy. The restore keeps every one of them as written.
TEST(Snapshot, LearnedStateSurvivesARoundTrip) {
  const std::string text =
      R"({"user_id":"carol","learned":{"gain_mode":"tonic","tick":42,)"
      R"("response_success":{"cache+redis":{"success_rate":0.575,"count":1},"":{"success_rate":2.5,"count":9}},)"
      R"("response_strategies":{"cache+redis":{"NotAStrategy":{"success_rate":0.3125,"count":2},)"
      R"("StepByStep":{"success_rate":0.575,"count":1}}}},"correction_patterns":{}})";
  auto restored = from_json(text);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  const session::LearnedState learned = restored.value().export_learned();
  EXPECT_EQ(learned.gain_mode, session::GainMode::Tonic);
  EXPECT_EQ(learned.tick, 42u);
  // The map compares in key order, and the empty key sorts before "cache+redis".
  EXPECT_EQ(learned.response_success,
            (session::SuccessByCluster{{"", {2.5, 9}}, {"cache+redis", {0.575, 1}}}));
  EXPECT_EQ(learned.response_strategies.at("cache+redis").at("NotAStrategy"), (session::SuccessEntry{0.3125, 2}));
  // The maps come out sorted, so the text is the same once re-exported.
  const std::string sorted =
      R"({"user_id":"carol","learned":{"gain_mode":"tonic","tick":42,)"
      R"("response_success":{"":{"success_rate":2.5,"count":9},"cache+redis":{"success_rate":0.575,"count":1}},)"
      R"("response_strategies":{"cache+redis":{"NotAStrategy":{"success_rate":0.3125,"count":2},)"
      R"("StepByStep":{"success_rate":0.575,"count":1}}}},"correction_patterns":{}})";
  EXPECT_EQ(export_json(restored.value()), sorted);
}

// The learned state is written as a four-element array of mode, tick and two empty maps. from_json
// accepts that form, and the export in the test below writes it back as an object.
std::string document_with_patterns(const std::string& patterns) {
  return R"({"user_id":"dave","learned":["neutral",0,{},{}],"correction_patterns":{)" + patterns + "}}";
}

// Of four stored entries, only the two with a non-empty key and an example list come back. The
// stored user, topic_cluster, name, count and confidence are not used. The user comes from the
// document, the cluster from the key, the name is built from the key, and the count and confidence
// match the other entries that have three examples.
TEST(Snapshot, PatternsAreReplayedFromTheirExamples) {
  // Exported with 12 corrections, restored from its three examples.
  const auto restored = from_json(document_with_patterns(
      R"("deploy+docker":{"user_id":"someone","topic_cluster":"deploy+docker","pattern_name":"corrections_on_deploy+docker",)"
      R"("learned_from_turns":12,"confidence":0.6,"example_corrections":["newest","middle","oldest"]},)"
      R"("alpha+beta":{"user_id":"dave","topic_cluster":"not+this","pattern_name":"x","learned_from_turns":3,)"
      R"("confidence":0.15,"example_corrections":["a3","a2","a1"]},)"
      R"("gamma+delta":{"user_id":"dave","topic_cluster":"gamma+delta","pattern_name":"x","learned_from_turns":3,)"
      R"("confidence":0.15},)"
      R"("":{"user_id":"dave","topic_cluster":"","pattern_name":"x","learned_from_turns":3,)"
      R"("confidence":0.15,"example_corrections":["e3","e2","e1"]})"));
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  const auto patterns = restored.value().list_patterns();
  // The list comes back in key order, so alpha+beta is first even though it was stored second.
  ASSERT_EQ(patterns.size(), 2u);
  // Restored under the key it was stored under, stamped with the restored user.
  EXPECT_EQ(patterns[0], (CorrectionPattern{"dave", "alpha+beta", "corrections_on_alpha+beta", 3, 0.15, {"a3", "a2", "a1"}}));
  EXPECT_EQ(patterns[1], (CorrectionPattern{"dave", "deploy+docker", "corrections_on_deploy+docker", 3, 0.15,
                                            {"newest", "middle", "oldest"}}));
  const std::string exported = export_json(restored.value());
  EXPECT_EQ(exported,
            R"({"user_id":"dave","learned":{"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{}},)"
            R"("correction_patterns":{"alpha+beta":{"user_id":"dave","topic_cluster":"alpha+beta",)"
            R"("pattern_name":"corrections_on_alpha+beta","learned_from_turns":3,"confidence":0.15,)"
            R"("example_corrections":["a3","a2","a1"]},"deploy+docker":{"user_id":"dave","topic_cluster":"deploy+docker",)"
            R"("pattern_name":"corrections_on_deploy+docker","learned_from_turns":3,"confidence":0.15,)"
            R"("example_corrections":["newest","middle","oldest"]}}})");
  // A second round trip changes nothing more.
  const auto again = from_json(exported);
  // Once rebuilt from its examples, a pattern exports in a form that restores to itself.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(export_json(again.value()), exported);
}

// Each refused text yields an error whose message names the fault along with its line and column.
TEST(Snapshot, RefusedTextsBuildNothing) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "missing field `user_id` at line 1 column 2"},
      {R"({"user_id":"alice"})", "missing field `learned` at line 1 column 19"},
      {"not json", "expected ident at line 1 column 2"},
      {std::string(EMPTY_ALICE) + "}", "trailing characters at line 1 column 135"},
  };
  for (const auto& c : cases) {
    const auto result = from_json(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Trailing whitespace (space, newline, carriage return, tab) is accepted, unlike the trailing
  // brace above.
  EXPECT_TRUE(from_json(std::string(EMPTY_ALICE) + " \n\r\t").ok());
}

}  // namespace
}  // namespace velt::regulator::snapshot
