// The fast perception reading against the reference reading (every pattern
// through the regex engine) on the input itself and on messages generated from
// it: keywords, cluster, appraisal, gate class, strategy and the session's
// message reading must all be equal. Each input checks several messages, so a
// one-minute run compares over a million; the count is printed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../tests/cpp/perception_messages.h"
#include "cognition/detector/detector.h"
#include "cognition/emotional/appraisal.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/message_reading.h"
#include "text/utf8.h"

namespace {

using velt::cognition::ReadingPath;

std::uint64_t g_compared = 0;

void report_count() { std::fprintf(stderr, "fast_reading_fuzzer: %llu messages compared\n", static_cast<unsigned long long>(g_compared)); }

// The message reading holds the keywords (hence the cluster), the appraisal and
// the gate's verdict on the text, each by the same code the single calls run.
void check(const std::string& text) {
  using namespace velt::cognition;
  const auto fast = velt::session::read_message(text, ReadingPath::Fast);
  const auto reference = velt::session::read_message(text, ReadingPath::Reference);
  if (fast.appraisal != reference.appraisal || fast.keywords != reference.keywords ||
      fast.gate_text_result != reference.gate_text_result ||
      fast.recalls_earlier_context != reference.recalls_earlier_context)
    __builtin_trap();
  if (topic_cluster_of(fast.keywords) != topic_cluster_of(reference.keywords)) __builtin_trap();
  if (detect_response_strategy(text, ReadingPath::Fast) != detect_response_strategy(text, ReadingPath::Reference))
    __builtin_trap();
  ++g_compared;
}

constexpr int GENERATED_PER_INPUT = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(report_count);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The input's first bytes seed the generator; the rest is spliced into every message.
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, size < sizeof(seed) ? size : sizeof(seed));
  const std::string_view tail = std::string_view(input).substr(size < sizeof(seed) ? size : sizeof(seed));
  velt::testing::MessageGenerator generator(seed ^ size);
  for (int n = 0; n < GENERATED_PER_INPUT; ++n) {
    std::string message = generator.message();
    if (!tail.empty() && n % 2 == 1) message.insert(generator.below(message.size() + 1), tail.substr(0, 64));
    // Ill-formed bytes are the input's part (checked above); repaired here once
    // instead of by every reading, so that more messages are compared per second.
    if (!velt::text::is_valid_utf8(message)) message = velt::text::repair_utf8(message);
    check(message);
  }
  return 0;
}
