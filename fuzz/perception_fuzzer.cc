// Arbitrary bytes through every perception heuristic: keywords, strategy,
// appraisal, gate, and a whole session turn. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cognition/detector/detector.h"
#include "cognition/emotional/appraisal.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/cognitive_session.h"

// libFuzzer entry point. The view wraps the raw bytes without copying and may hold ill-formed
// UTF-8 or zero bytes. Returning 0 accepts the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keywords = velt::cognition::extract_keywords(text);
  // The keyword list must never exceed MAX_KEYWORDS, whatever the input.
  if (keywords.size() > velt::cognition::MAX_KEYWORDS) __builtin_trap();
  (void)velt::cognition::topic_cluster_of(keywords);
  (void)velt::cognition::detect_response_strategy(text);
  const auto appraisal = velt::cognition::appraise_emotion(text);
  // The negated form also traps on NaN, because every comparison with NaN is false.
  if (!(appraisal.arousal >= 0.0 && appraisal.arousal <= 1.0)) __builtin_trap();
  (void)velt::cognition::classify_base(velt::cognition::classify_text(text), appraisal.arousal);
  velt::session::CognitiveSession session;
  // The same bytes go through a whole turn: as the user message, then as the response with 0.5.
  session.process_message(text);
  session.process_response(text, 0.5);
  return 0;
}
