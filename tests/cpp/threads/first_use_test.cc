// First use of the perception tables from many threads at once. Under ctest
// every test case runs in a process of its own, so each case below races the
// lazy initialisation of the compiled patterns and word sets for real.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cognition/detector/detector.h"
#include "cognition/emotional/appraisal.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "regulator/regulator.h"
#include "perception_support.h"

namespace velt {
namespace {

using cognition::Appraisal;
using cognition::GateClass;
using cognition::GateResult;
using cognition::ResponseStrategy;
using cognition::Valence;
using Words = std::vector<std::string>;

constexpr int THREADS = 8;

// What one thread reads; every thread must read the documented values.
struct Readings {
  Words keywords_api;       // "The API and the DB are down."
  Words keywords_stop;      // "Get the file, set the path, run it"
  std::string cluster;      // of [ai, docker, kubernetes, model]
  std::optional<ResponseStrategy> direct;  // "Sure, it is 42."
  std::optional<ResponseStrategy> steps;   // three numbered lines
  std::optional<ResponseStrategy> question;  // "Sure, it is 42?"
  Appraisal thanks;         // "Thanks, that works great!"
  Appraisal negated;        // "I'm not frustrated, just curious."
  Appraisal shouted;        // "This is TERRIBLE!!! Nothing works."
  GateResult ok;            // "ok"
  GateResult failing;       // "The build is failing"
  GateResult debugging;     // "I am debugging it"
  GateResult carried;       // "ok" after an urgent message, arousal 0.4
  regulator::Decision drift;            // task "api cache redis", response "cache kafka redis stream"
  std::string configure_cluster;        // "Configure the redis cache"
  regulator::Decision warning;          // after three corrections on that cluster
  std::optional<std::string> prelude;
};

enum class Probe { Keywords, Strategy, Appraisal, Gate, RegulatorTurns };
constexpr std::array<Probe, 5> PROBES = {Probe::Keywords, Probe::Strategy, Probe::Appraisal, Probe::Gate,
                                         Probe::RegulatorTurns};

regulator::LLMEvent turn_start(std::string text) { return {regulator::TurnStart{std::move(text)}}; }
regulator::LLMEvent turn_complete(std::string text) { return {regulator::TurnComplete{std::move(text)}}; }
regulator::LLMEvent correction(std::string text) { return {regulator::UserCorrection{std::move(text), true}}; }

void read_probe(Probe probe, Readings& out) {
  switch (probe) {
    case Probe::Keywords:
      out.keywords_api = cognition::extract_keywords("The API and the DB are down.");
      out.keywords_stop = cognition::extract_keywords("Get the file, set the path, run it");
      out.cluster = cognition::topic_cluster_of({"ai", "docker", "kubernetes", "model"});
      break;
    case Probe::Strategy:
      out.direct = cognition::detect_response_strategy("Sure, it is 42.");
      out.steps = cognition::detect_response_strategy("1. Install it\n2. Then run it\n3. Finally check");
      out.question = cognition::detect_response_strategy("Sure, it is 42?");
      break;
    case Probe::Appraisal:
      out.thanks = cognition::appraise_emotion("Thanks, that works great!");
      out.negated = cognition::appraise_emotion("I'm not frustrated, just curious.");
      out.shouted = cognition::appraise_emotion("This is TERRIBLE!!! Nothing works.");
      break;
    case Probe::Gate:
      out.ok = cognition::classify_message({"ok", 0.0, std::nullopt});
      out.failing = cognition::classify_message({"The build is failing", 0.0, std::nullopt});
      out.debugging = cognition::classify_message({"I am debugging it", 0.0, std::nullopt});
      out.carried = cognition::classify_message({"ok", 0.4, GateResult{GateClass::Urgent, 0.7}});
      break;
    case Probe::RegulatorTurns: {
      // A whole regulator reaches every table at once: keywords, the session's
      // appraisal and gate, and the strategy of the rated response.
      auto regulator = regulator::Regulator::for_user("alice");
      regulator.on_event(turn_start("api cache redis"));
      regulator.on_event(turn_complete("cache kafka redis stream"));
      out.drift = regulator.decide();
      regulator.on_event(turn_start("Configure the redis cache"));
      out.configure_cluster = regulator.current_topic_cluster();
      for (const char* text : {"use the new api", "no, the new api", "new!"}) regulator.on_event(correction(text));
      out.warning = regulator.decide();
      out.prelude = regulator.corrections_prelude();
      break;
    }
  }
}

// All threads wait at the barrier, then read the probes starting at `first`.
std::vector<Readings> read_concurrently(const std::array<std::size_t, THREADS>& first) {
  std::vector<Readings> readings(THREADS);
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t step = 0; step < PROBES.size(); ++step) {
        read_probe(PROBES[(first[t] + step) % PROBES.size()], readings[t]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return readings;
}

void expect_documented(const Readings& r, int thread) {
  SCOPED_TRACE("thread " + std::to_string(thread));
  EXPECT_EQ(r.keywords_api, (Words{"api", "db", "down"}));
  EXPECT_EQ(r.keywords_stop, (Words{"file", "path"}));
  EXPECT_EQ(r.cluster, "docker+kubernetes");

  EXPECT_EQ(r.direct, ResponseStrategy::DirectAnswer);
  EXPECT_EQ(r.steps, ResponseStrategy::StepByStep);
  EXPECT_EQ(r.question, std::nullopt);

  EXPECT_EQ(r.thanks.valence, Valence::Positive);
  EXPECT_NEAR(r.thanks.arousal, 0.15, 1e-9);
  EXPECT_EQ(r.negated.valence, Valence::Neutral);
  EXPECT_EQ(r.negated.arousal, 0.0);
  EXPECT_EQ(r.shouted.valence, Valence::Negative);
  EXPECT_NEAR(r.shouted.arousal, 0.9, 1e-9);

  EXPECT_EQ(r.ok, (GateResult{GateClass::Routine, 0.95}));
  EXPECT_EQ(r.failing, (GateResult{GateClass::Urgent, 0.7}));
  EXPECT_EQ(r.debugging, (GateResult{GateClass::Novel, 0.5}));
  EXPECT_EQ(r.carried, (GateResult{GateClass::Urgent, 0.7}));

  ASSERT_EQ(r.drift.kind(), regulator::DecisionKind::ScopeDriftWarn);
  const auto& drift = std::get<regulator::ScopeDriftWarn>(r.drift.value);
  EXPECT_EQ(drift.drift_score, 0.5);
  EXPECT_EQ(drift.drift_tokens, (Words{"kafka", "stream"}));
  EXPECT_EQ(drift.task_tokens, (Words{"api", "cache", "redis"}));

  EXPECT_EQ(r.configure_cluster, "cache+configure");
  ASSERT_EQ(r.warning.kind(), regulator::DecisionKind::ProceduralWarning);
  const auto& patterns = std::get<regulator::ProceduralWarning>(r.warning.value).patterns;
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].topic_cluster, "cache+configure");
  EXPECT_EQ(patterns[0].pattern_name, "corrections_on_cache+configure");
  EXPECT_EQ(patterns[0].learned_from_turns, 3u);
  EXPECT_EQ(patterns[0].confidence, 0.15);
  EXPECT_EQ(patterns[0].example_corrections, (Words{"new!", "no, the new api", "use the new api"}));
  EXPECT_EQ(r.prelude,
            "User has previously corrected responses on this topic with:\n"
            "- new!\n"
            "- no, the new api\n"
            "- use the new api");
}

// Every thread starts with the same probe, so all of them hit that table's
// initialisation together; the other tables follow in a rotating order.
class FirstUse : public ::testing::TestWithParam<Probe> {};

TEST_P(FirstUse, EveryThreadReadsTheDocumentedResults) {
  std::array<std::size_t, THREADS> first{};
  first.fill(static_cast<std::size_t>(GetParam()));
  const std::vector<Readings> readings = read_concurrently(first);
  for (int t = 0; t < THREADS; ++t) expect_documented(readings[t], t);
}

std::string probe_name(const ::testing::TestParamInfo<Probe>& info) {
  constexpr const char* NAMES[] = {"Keywords", "Strategy", "Appraisal", "Gate", "RegulatorTurns"};
  return NAMES[static_cast<std::size_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Tables, FirstUse, ::testing::ValuesIn(PROBES), probe_name);

// Each thread starts on a different table, so distinct initialisations overlap.
TEST(FirstUseMixed, EveryThreadReadsTheDocumentedResults) {
  std::array<std::size_t, THREADS> first{};
  for (int t = 0; t < THREADS; ++t) first[t] = static_cast<std::size_t>(t) % PROBES.size();
  const std::vector<Readings> readings = read_concurrently(first);
  for (int t = 0; t < THREADS; ++t) expect_documented(readings[t], t);
}

}  // namespace
}  // namespace velt
