// Many regulators, each driven on a thread of its own at the same time, give
// exactly what the same event streams give when run one after another: the
// regulators share nothing but the perception tables, which are read-only.
#include <gtest/gtest.h>

#include <barrier>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "regulator/regulator.h"
#include "regulator/snapshot/snapshot.h"

namespace velt::regulator {
namespace {

using namespace std::chrono_literals;

// Quiet NaN, used below as an ill-formed logprob and quality value.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Infinity, fed as a logprob (negated) and as a quality, so non-finite input takes the same path
// on every thread.
constexpr double INF = std::numeric_limits<double>::infinity();
// Distinct event streams; the concurrent test drives script r % SCRIPTS on regulator r.
constexpr int SCRIPTS = 4;
// Sixteen regulators over four scripts, so each script runs on four threads at once.
constexpr int REGULATORS = 16;
// Observations per script, before the snapshot document and the restored observation are appended.
constexpr int TURNS = 150;

// Each driving thread moves its own clock, so retries land inside or outside
// the implicit-correction window the same way on every run.
thread_local MonotonicInstant fake_now{};
// Passed to the regulator as its clock; it reads the calling thread's fake_now, so a regulator
// must be driven on the thread that moves that clock.
MonotonicInstant read_fake_clock() { return fake_now; }

const char* const MESSAGES[] = {
    "Configure the redis cache for the session store",
    "Why does the kafka consumer lag behind the producer?",
    "Refactor fetch_user to use the new api client",
    "The build is failing on the docker image again!!!",
    "Deploy the kubernetes service to staging ASAP",
    "ok",
    "I'm not frustrated, just curious how the scheduler works.",
    "Write a python script that parses the nginx logs",
    "THIS IS STILL BROKEN AND I NEED IT FIXED NOW",
    "Thanks, that works great!",
};

const char* const RESPONSES[] = {
    "Sure, it is 42.",
    "1. Install it\n2. Then run it\n3. Finally check the redis cache settings",
    "## Cause\nThe consumer commits late.\n## Fix\nCommit after each batch.\n## Check\nWatch the lag metric.",
    "```python\nimport re\nfor line in open('access.log'):\n    print(re.split(' ', line)[0])\n```",
    "Do you mean the staging or the production cluster? Which namespace?",
    "| key | value |\n|---|---|\n| ttl | 60 |\n| size | 512 |",
    "The kafka stream and the postgres pool now share one scheduler thread in the docker image.",
};

const char* const TOOLS[] = {"search", "read_file", "run_tests"};

// A small deterministic generator, so that every script is varied but fixed.
struct Lcg {
  std::uint64_t state;
  // Multiply-add modulo 2^64 through unsigned wraparound, then bits 33 and up reduced by `bound`;
  // the low bits of such a generator repeat quickly, hence the shift. `bound` must be nonzero.
  std::uint64_t next(std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  }
};

LLMEvent turn_start(std::string text) { return {TurnStart{std::move(text)}}; }

// Appends the canonical form of a value; doubles by their bits, so NaN compares equal to itself.
struct Describe {
  std::string text;
  // Quoted and followed by a space, so adjacent values cannot run together.
  void operator()(const std::string& s) { text += '"' + s + "\" "; }
  void operator()(std::uint64_t n) { text += std::to_string(n) + ' '; }
  // Writes the hex-float form and the raw 64 bits, e.g. 0.5 gives "0x1p-1/3fe0000000000000 ";
  // equal texts mean equal bits, so NaN matches itself and -0.0 differs from 0.0.
  void operator()(double x) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%a/%016llx ", x,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
    text += buffer;
  }
  // Brackets mark where a list ends, so an empty list still leaves a trace.
  void operator()(const std::vector<std::string>& words) {
    text += "[ ";
    for (const std::string& word : words) (*this)(word);
    text += "] ";
  }
  // Fields in a fixed order; the comma operator calls each overload left to right.
  void operator()(const CorrectionPattern& p) {
    (*this)(p.user_id), (*this)(p.topic_cluster), (*this)(p.pattern_name);
    (*this)(p.learned_from_turns), (*this)(p.confidence), (*this)(p.example_corrections);
  }
  // Kind name first, then the payload of the chosen alternative; a circuit break adds its reason's
  // kind name, the reason's numbers and the suggestion.
  void operator()(const Decision& decision) {
    text += std::string(kind_name(decision.kind())) + ' ';
    if (const auto* brk = std::get_if<CircuitBreak>(&decision.value)) {
      text += std::string(kind_name(brk->reason.kind())) + ' ';
      if (const auto* r = std::get_if<CostCapReached>(&brk->reason.value)) {
        (*this)(std::uint64_t{r->tokens_spent}), (*this)(std::uint64_t{r->tokens_cap}), (*this)(r->mean_quality_last_n);
      } else if (const auto* r = std::get_if<QualityDeclineNoRecovery>(&brk->reason.value)) {
        (*this)(r->turns), (*this)(r->mean_delta);
      } else if (const auto* r = std::get_if<RepeatedToolCallLoop>(&brk->reason.value)) {
        (*this)(r->tool_name), (*this)(r->consecutive_count);
      } else if (const auto* r = std::get_if<RepeatedFailurePattern>(&brk->reason.value)) {
        (*this)(r->cluster), (*this)(r->failure_count);
      }
      (*this)(brk->suggestion);
    } else if (const auto* drift = std::get_if<ScopeDriftWarn>(&decision.value)) {
      (*this)(drift->drift_score), (*this)(drift->drift_tokens), (*this)(drift->task_tokens);
    } else if (const auto* warning = std::get_if<ProceduralWarning>(&decision.value)) {
      for (const CorrectionPattern& p : warning->patterns) (*this)(p);
    }
  }
  // Entries follow the containers' own iteration order, which the comparison across threads needs
  // to be the same on every run.
  void operator()(const session::LearnedState& learned) {
    text += std::string(session::gain_mode_name(learned.gain_mode)) + ' ';
    (*this)(std::uint64_t{learned.tick});
    for (const auto& [cluster, entry] : learned.response_success) {
      (*this)(cluster), (*this)(entry.success_rate), (*this)(std::uint64_t{entry.count});
    }
    for (const auto& [cluster, strategies] : learned.response_strategies) {
      (*this)(cluster);
      for (const auto& [strategy, entry] : strategies) {
        (*this)(strategy), (*this)(entry.success_rate), (*this)(std::uint64_t{entry.count});
      }
    }
  }
};

// Everything a host can read from the regulator, in canonical text form.
std::string observe(const Regulator& regulator) {
  Describe d;
  // The decision leads the text, which is what the decision-coverage test matches by prefix.
  d(regulator.decide());
  d(regulator.confidence()), d(regulator.logprob_coverage());
  d(regulator.tool_total_calls()), d(regulator.tool_total_duration_ms()), d(regulator.tool_failure_count());
  for (const auto& [name, count] : regulator.tool_counts_by_name()) d(name), d(count);
  d(std::uint64_t{regulator.total_tokens_out()}), d(std::uint64_t{regulator.cost_cap_tokens()});
  d(regulator.implicit_corrections_count());
  for (const auto& [key, value] : regulator.metrics_snapshot()) d(std::string(key)), d(value);
  d(regulator.corrections_prelude().value_or("<none>"));
  // A fixed prompt, so the injected text depends only on the regulator's state.
  d(regulator.inject_corrections("fix the client"));
  d(regulator.user_id());
  d(regulator.export_learned());
  for (const CorrectionPattern& pattern : regulator.list_patterns()) d(pattern);
  return d.text;
}

// One observation per turn, then the snapshot and what a restore of it holds.
std::vector<std::string> drive(int script) {
  // fake_now is thread-local and outlives a call, so it is reset for every script; otherwise the
  // second script on a thread would start at a later instant.
  fake_now = MonotonicInstant{};
  // Seed from the script number, e.g. script 2 seeds 2 * 7919 + 17 = 15855, so equal scripts draw
  // equal streams.
  Lcg random{static_cast<std::uint64_t>(script) * 7919u + 17u};
  Regulator regulator = Regulator::for_user("user-" + std::to_string(script), &read_fake_clock);
  // Script 1 gets a 3000-token cap that its costs can reach; the others get 10000, 30000 and
  // 40000.
  regulator.with_cost_cap(script == 1 ? 3000 : 10000 * static_cast<std::uint32_t>(script + 1));
  // Only even scripts set a 30-second window; an empty optional is what this call is expected to
  // return.
  if (script % 2 == 0) EXPECT_FALSE(regulator.with_implicit_correction_window_secs(30.0).has_value());

  std::vector<std::string> trace;
  std::string previous = MESSAGES[0];
  for (int turn = 0; turn < TURNS; ++turn) {
    // A quick retry of the previous message, or a new message a while later.
    const bool retry = random.next(4) == 0;
    // A 5 s gap falls inside a 30-second window and a 120 s gap outside it.
    fake_now += retry ? 5s : 120s;
    // A retry draws no message, so retries shift the later draws, but the same way on every run.
    const std::string message = retry ? previous : MESSAGES[random.next(std::size(MESSAGES))];
    previous = message;
    regulator.on_event(turn_start(message));

    const std::uint64_t tokens = random.next(40);
    for (std::uint64_t i = 0; i < tokens; ++i) {
      // Includes NaN, negative infinity and a positive value, none of which is an ordinary
      // logprob.
      const double logprobs[] = {-0.05, -0.7, -2.5, 0.0, NaN, -INF, 0.3, -1e-9};
      regulator.on_event({Token{"tok", logprobs[random.next(std::size(logprobs))], i}});
    }
    const std::uint64_t calls = random.next(7);
    // Chosen once per turn, so the calls that use it repeat one tool.
    const std::uint64_t loop_tool = random.next(std::size(TOOLS));
    for (std::uint64_t i = 0; i < calls; ++i) {
      // Mostly one tool in a row, so that some turns form a loop.
      const char* tool = random.next(5) == 0 ? TOOLS[random.next(std::size(TOOLS))] : TOOLS[loop_tool];
      regulator.on_event({ToolCall{tool, random.next(2) ? std::optional<std::string>{"{\"q\":1}"} : std::nullopt}});
      const bool success = random.next(3) != 0;
      // Duration 0 to 499 ms; only failures carry an error text.
      regulator.on_event({ToolResult{tool, success, random.next(500),
                                     success ? std::nullopt : std::optional<std::string>{"timeout"}}});
    }
    // Some responses stay on the task (no drift), so that procedural warnings can show.
    const std::uint64_t response = random.next(std::size(RESPONSES) + 3);
    regulator.on_event({TurnComplete{response < std::size(RESPONSES) ? RESPONSES[response] : message}});
    // Random token counts, with the provider present in about half the turns.
    regulator.on_event({Cost{static_cast<std::uint32_t>(random.next(2000)), static_cast<std::uint32_t>(random.next(900)),
                             static_cast<std::uint32_t>(random.next(5000)),
                             random.next(2) ? std::optional<std::string>{"openai"} : std::nullopt}});
    if (random.next(5) != 0) {
      // 1.7, -0.2, NaN and infinity lie outside the 0 to 1 range of the other ratings.
      const double qualities[] = {0.9, 0.6, 0.45, 0.3, 0.1, 1.7, -0.2, NaN, INF};
      regulator.on_event({QualityFeedback{qualities[random.next(std::size(qualities))], std::nullopt}});
    }
    if (random.next(2) == 0) {
      const char* corrections[] = {"use the new api", "no, the new api", "new!", "not that file"};
      // The second field is true for three draws in four.
      regulator.on_event({UserCorrection{corrections[random.next(std::size(corrections))], random.next(4) != 0}});
    }
    trace.push_back(observe(regulator));
  }

  // The snapshot text itself is compared, so its output must be deterministic too.
  const std::string document = snapshot::export_json(regulator);
  trace.push_back(document);
  json::Result<Regulator> restored = snapshot::from_json(document);
  // error() is only read when the result failed.
  EXPECT_TRUE(restored.ok()) << (restored.ok() ? "" : restored.error().message());
  // A failed restore leaves the trace one entry shorter, which the size check below reports.
  if (restored.ok()) trace.push_back(observe(restored.value()));
  return trace;
}

// Runs every script in turn on the calling thread; these serial traces are the reference.
std::vector<std::vector<std::string>> reference_traces() {
  std::vector<std::vector<std::string>> traces;
  for (int script = 0; script < SCRIPTS; ++script) traces.push_back(drive(script));
  return traces;
}

TEST(ConcurrentRegulators, ScriptsReachEveryDecisionTheEngineMakes) {
  // Guards the strength of the comparison below: the scripts must exercise
  // every check of the decision engine and the implicit corrections.
  const auto traces = reference_traces();
  std::set<std::string> seen;
  for (const auto& trace : traces) {
    for (const std::string& observation : trace) {
      for (const char* kind : {"continue ", "scope_drift_warn ", "procedural_warning ", "cost_cap_reached ",
                               "quality_decline_no_recovery ", "repeated_tool_call_loop "}) {
        // A prefix test: the kind leads the observation, or follows "circuit_break " for the four
        // break reasons.
        if (observation.rfind(kind, 0) == 0 || observation.find("circuit_break " + std::string(kind)) == 0) {
          seen.insert(kind);
        }
      }
    }
  }
  // Quick same-topic retries under the window of script 0 were counted.
  const std::string last_turn = traces[0][TURNS - 1];
  // "0x0p+0" is how the observation prints 0.0, so finding it would mean no implicit correction
  // was counted by the last turn.
  EXPECT_EQ(last_turn.find("\"velt.implicit_corrections_count\" 0x0p+0/"), std::string::npos) << last_turn;
  // On failure the message lists the kinds that were seen.
  EXPECT_EQ(seen.size(), 6u) << [&] {
    std::string names;
    for (const std::string& name : seen) names += name;
    return names;
  }();
}

TEST(ConcurrentRegulators, EachThreadSeesWhatASingleThreadSees) {
  // Computed first, on this thread alone, before any regulator thread starts.
  const auto expected = reference_traces();

  // One slot per thread, so no thread writes what another writes.
  std::vector<std::vector<std::string>> traces(REGULATORS);
  // Releases all threads together so the drives overlap as much as possible.
  std::barrier start(REGULATORS);
  std::vector<std::thread> threads;
  for (int r = 0; r < REGULATORS; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      // Regulators 0, 4, 8 and 12 run script 0, and so on.
      traces[r] = drive(r % SCRIPTS);
    });
  }
  // Joins every thread before any trace is read.
  for (std::thread& thread : threads) thread.join();

  for (int r = 0; r < REGULATORS; ++r) {
    const auto& want = expected[r % SCRIPTS];
    // Stops this regulator's check on a size mismatch, so the loop below never indexes past either
    // trace.
    ASSERT_EQ(traces[r].size(), want.size()) << "regulator " << r;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(traces[r][i], want[i]) << "regulator " << r << ", observation " << i;
    }
  }
}

}  // namespace
}  // namespace velt::regulator
