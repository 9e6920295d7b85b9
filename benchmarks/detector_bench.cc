// Keyword extraction and strategy detection on chat-sized texts.
#include <benchmark/benchmark.h>

#include <string>

#include "cognition/detector/detector.h"

namespace {

// Every byte of this sentence is below 0x80, so the boundary loop in text_of never steps back and
// each cut lands exactly on the requested byte count.
const char* const ASCII_SENTENCE =
    "Could you refactor the fetch_user handler so that it retries on timeouts, logs the failing request id, "
    "and returns a typed error to the caller? The API gateway sits in front of a Redis cache and Postgres. ";
// This sentence mixes multi-byte Latin, Greek and CJK characters, so a byte count often falls
// inside a character and text_of has to step back. Both the keyword and the strategy benchmarks
// use it.
const char* const NON_ASCII_SENTENCE =
    "Könnten Sie den Übersetzungsdienst für die Straßenbahn-App prüfen? Der Größenfehler tritt "
    "bei ÄÖÜ-Eingaben auf, ΟΔΟΣ und ΣΑΣ ebenfalls; 東京 の サーバー が 遅い です。 ";
// A response-shaped chunk with a heading, numbered steps, a fenced code block and a table, fed
// only to the ASCII strategy benchmark.
const char* const RESPONSE_CHUNK =
    "## Plan\n1. First, install the dependencies.\n2. Then run the migration.\n"
    "```python\nfor row in rows:\n    print(row)\n```\n| key | value |\n|---|---|\n| a | 1 |\n";

// Repeats piece until the text holds at least bytes bytes. It then moves the cut back while
// out[cut] is a UTF-8 continuation byte (top bits 10). When out.size() equals bytes, out[cut] is
// the string's terminating zero, so the loop stops at once. Example: if byte 60 is the second byte
// of a two-byte character, cut drops to 59, where the lead byte is. The whole character is then
// removed, so the result can be a few bytes short of bytes.
std::string text_of(const char* piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  // Cut at a character boundary.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

// The text is built once, outside the timed loop. Throughput counts text.size() after the cut, not
// the requested range(0).
void run_keywords(benchmark::State& state, const char* piece) {
  const std::string text = text_of(piece, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velt::cognition::extract_keywords(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// This follows the same pattern as run_keywords but times the one-argument
// detect_response_strategy.
void run_strategy(benchmark::State& state, const char* piece) {
  const std::string text = text_of(piece, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velt::cognition::detect_response_strategy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ExtractKeywordsAscii(benchmark::State& state) { run_keywords(state, ASCII_SENTENCE); }
void BM_ExtractKeywordsNonAscii(benchmark::State& state) { run_keywords(state, NON_ASCII_SENTENCE); }
// The ASCII strategy benchmark uses RESPONSE_CHUNK, not ASCII_SENTENCE.
void BM_DetectStrategyAscii(benchmark::State& state) { run_strategy(state, RESPONSE_CHUNK); }
void BM_DetectStrategyNonAscii(benchmark::State& state) { run_strategy(state, NON_ASCII_SENTENCE); }

}  // namespace

// Each benchmark runs at three target sizes: 60, 300 and 2000 bytes.
BENCHMARK(BM_ExtractKeywordsAscii)->Arg(60)->Arg(300)->Arg(2000);
BENCHMARK(BM_ExtractKeywordsNonAscii)->Arg(60)->Arg(300)->Arg(2000);
BENCHMARK(BM_DetectStrategyAscii)->Arg(60)->Arg(300)->Arg(2000);
BENCHMARK(BM_DetectStrategyNonAscii)->Arg(60)->Arg(300)->Arg(2000);
