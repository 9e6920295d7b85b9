// Cost of one user message in the cognitive session, and of its parts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cognition/detector/detector.h"
#include "cognition/emotional/appraisal.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/cognitive_session.h"
#include "session/message_reading.h"

namespace {

using velt::session::CognitiveSession;

// Sentences of the kind users write to a coding assistant: questions, errors,
// frustration, thanks, references to earlier turns.
constexpr std::string_view SENTENCES[] = {
    "I'm trying to deploy the api service to kubernetes but the pods keep restarting. ",
    "The logs say the database connection failed after about thirty seconds. ",
    "Earlier you suggested raising the timeout, which didn't help at all... ",
    "Could you walk me through checking the readiness probe and the service account? ",
    "This is really frustrating, I've been stuck on it for hours! ",
    "Thanks for the previous answer, the migration script works great now. ",
    "Also, why does the helm chart ignore my values file when I pass it with -f? ",
    "We have a deadline on Friday, so a quick fix would be amazing. ",
};

// Cycles the eight ASCII sentences until the text reaches bytes, then cuts to exactly bytes. It
// cuts back further to the last space only if that space lies past the midpoint. Example: with
// bytes = 300 and the last space at index 295, the message becomes 295 bytes. If the last space
// were at 140, the text would stay 300 bytes.
std::string realistic_message(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += SENTENCES[i % std::size(SENTENCES)];
  text.resize(bytes);
  // Cut back to a whole word so the message ends cleanly.
  if (const auto space = text.rfind(' '); space != std::string::npos && space > bytes / 2) text.resize(space);
  // The result is never longer than bytes and can be shorter.
  return text;
}

// The same session handles the message on every iteration, so each iteration is one more turn on a
// growing session. ClobberMemory keeps its writes from being optimised away.
void BM_ProcessMessage(benchmark::State& state) {
  const std::string message = realistic_message(static_cast<std::size_t>(state.range(0)));
  CognitiveSession session;
  for (auto _ : state) {
    session.process_message(message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  state.counters["message_bytes"] = static_cast<double>(message.size());
  // This ratio of tick() to turn_count() averages over every turn the run made, including those
  // from warm-up.
  state.counters["ticks_per_message"] =
      static_cast<double>(session.tick()) / static_cast<double>(session.turn_count());
}
BENCHMARK(BM_ProcessMessage)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

// On a new session a calm message settles in two iterations and an agitated
// one runs all five (its composure keeps falling).
void BM_FirstMessageCalmAndAgitated(benchmark::State& state) {
  const std::string calm = "Could you explain how the readiness probe and the liveness probe differ in kubernetes?";
  const std::string agitated = "This is TERRIBLE!!! The deploy failed AGAIN and nothing works, I'm stuck for hours";
  // range(0) = 0 selects the calm message; any other value selects the agitated one.
  const std::string& message = state.range(0) == 0 ? calm : agitated;
  std::uint32_t ticks = 0;
  for (auto _ : state) {
    // A new session is built on every iteration, so each timed call is a first message. ticks
    // keeps the value from the last iteration.
    CognitiveSession session;
    session.process_message(message);
    ticks = session.tick();
    benchmark::DoNotOptimize(session);
  }
  state.counters["ticks_per_message"] = static_cast<double>(ticks);
}
BENCHMARK(BM_FirstMessageCalmAndAgitated)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The text-only reading, done once per message.
void BM_ReadMessage(benchmark::State& state) {
  const std::string message = realistic_message(static_cast<std::size_t>(state.range(0)));
  // Times only the text reading that process_message also performs, through its one-argument
  // overload.
  for (auto _ : state) benchmark::DoNotOptimize(velt::session::read_message(message));
}
BENCHMARK(BM_ReadMessage)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_AppraiseEmotion(benchmark::State& state) {
  const std::string message = realistic_message(static_cast<std::size_t>(state.range(0)));
  // The emotional appraisal is timed alone on the same message.
  for (auto _ : state) benchmark::DoNotOptimize(velt::cognition::appraise_emotion(message));
}
BENCHMARK(BM_AppraiseEmotion)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_ClassifyText(benchmark::State& state) {
  const std::string message = realistic_message(static_cast<std::size_t>(state.range(0)));
  // The thalamic gate's text classification is timed alone.
  for (auto _ : state) benchmark::DoNotOptimize(velt::cognition::classify_text(message));
}
BENCHMARK(BM_ClassifyText)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_ExtractKeywords(benchmark::State& state) {
  const std::string message = realistic_message(static_cast<std::size_t>(state.range(0)));
  // Keyword extraction on the same realistic message, for comparison with the ASCII and non-ASCII
  // sentences timed elsewhere.
  for (auto _ : state) benchmark::DoNotOptimize(velt::cognition::extract_keywords(message));
}
BENCHMARK(BM_ExtractKeywords)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
