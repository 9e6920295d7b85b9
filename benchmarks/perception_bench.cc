// The fast perception reading next to the reference reading (every pattern
// through the regex engine) on the same messages: a user message of 300 and
// 2000 bytes, and the generated messages the differential tests use.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/cpp/perception_messages.h"
#include "cognition/detector/detector.h"
#include "session/message_reading.h"

namespace {

using velt::cognition::ReadingPath;

// This text is plain ASCII. It is repeated with a trailing space to fill any requested length.
const std::string USER_MESSAGE =
    "Our billing api gateway started timing out after we moved the redis cache to the new cluster. "
    "Configure the eviction policy so that session keys survive a failover, keep the metrics dashboards "
    "working, and tell me which alerts we should add before the release on Friday. Thanks for the help!";

// resize cuts at the exact byte count. Because USER_MESSAGE is ASCII, the cut can split a word but
// never a character.
std::string message_of(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += USER_MESSAGE + " ";
  text.resize(bytes);
  return text;
}

// range(1) picks the path: 0 is Fast and any other value is Reference. range(0) is the message
// size.
void BM_ReadingPath(benchmark::State& state) {
  const auto path = state.range(1) == 0 ? ReadingPath::Fast : ReadingPath::Reference;
  const std::string message = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velt::session::read_message(message, path));
  state.SetLabel(path == ReadingPath::Fast ? "fast" : "reference");
}
// ArgsProduct registers six runs, one for each size (60, 300, 2000) crossed with each path (0, 1).
BENCHMARK(BM_ReadingPath)->ArgsProduct({{60, 300, 2000}, {0, 1}})->Unit(benchmark::kNanosecond);

// Seed 7 gives the same 256 messages on both paths, and they are generated before timing starts.
void BM_ReadGeneratedMessages(benchmark::State& state) {
  const auto path = state.range(0) == 0 ? ReadingPath::Fast : ReadingPath::Reference;
  velt::testing::MessageGenerator generator(7);
  std::vector<std::string> messages;
  for (int n = 0; n < 256; ++n) messages.push_back(generator.message());
  std::size_t k = 0;
  for (auto _ : state) {
    // k cycles through the 256 messages by modulo, so a run longer than 256 iterations repeats
    // them in the same order.
    benchmark::DoNotOptimize(velt::session::read_message(messages[k++ % messages.size()], path));
  }
  state.SetLabel(path == ReadingPath::Fast ? "fast" : "reference");
}
BENCHMARK(BM_ReadGeneratedMessages)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_ResponseStrategy(benchmark::State& state) {
  const auto path = state.range(0) == 0 ? ReadingPath::Fast : ReadingPath::Reference;
  // A fixed three-step numbered reply, so that the two paths are compared on identical input.
  const std::string response =
      "1. Set maxmemory-policy to volatile-lru on the redis cache.\n"
      "2. Then pin the session keys with a TTL so a failover keeps them.\n"
      "3. Finally add alerts on evictions and on gateway latency to the metrics dashboards.";
  for (auto _ : state) benchmark::DoNotOptimize(velt::cognition::detect_response_strategy(response, path));
  state.SetLabel(path == ReadingPath::Fast ? "fast" : "reference");
}
BENCHMARK(BM_ResponseStrategy)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
