// The thalamic gate: how much processing a user message deserves (a routine
// acknowledgement, a novel message, or an urgent one). Stateless; urgency
// carries over only through the previous result the caller passes in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/utf8.h"

namespace velt::cognition {

enum class GateClass : std::uint8_t { Routine = 0, Novel = 1, Urgent = 2 };

struct GateResult {
  GateClass gate_class = GateClass::Novel;
  double confidence = 0.5;  // 0.95, 0.85, 0.7 or 0.5
  friend bool operator==(const GateResult&, const GateResult&) = default;
};

struct GateInput {
  std::string_view text;
  double arousal = 0.0;                 // the caller's effective arousal, in [0, 1]
  std::optional<GateResult> previous;  // absent: no carry-over
};

// The base classification: arousal, capitals, urgent words, routine acknowledgements.
GateResult classify_base(const GateInput& input);
// The base classification followed by carry-over from a previous urgent message.
GateResult classify_message(const GateInput& input);

// The base classification splits into a part that reads only the text and a
// part that reads only the arousal, so that a caller who classifies one text
// at several arousal levels reads the text once:
//   classify_base(input) == classify_base(classify_text(input.text), input.arousal)
GateResult classify_text(std::string_view text);
GateResult classify_text(const text::Utf8Text& text);
GateResult classify_base(const GateResult& text_result, double arousal) noexcept;
GateResult amplify_carry_over(const GateResult& base, double arousal,
                              const std::optional<GateResult>& previous) noexcept;

}  // namespace velt::cognition
