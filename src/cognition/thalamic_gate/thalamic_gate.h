// The thalamic gate: how much processing a user message deserves (a routine
// acknowledgement, a novel message, or an urgent one). Stateless; urgency
// carries over only through the previous result the caller passes in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cognition/emotional/letter_case.h"
#include "cognition/pattern_screen.h"
#include "cognition/reading_path.h"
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

// The gate as the session calls it on a GateInput is
//   amplify_carry_over(classify_base(classify_text(input.text), input.arousal), input.arousal, input.previous)
// split into a part that reads only the text and parts that read only the
// arousal, so that a caller who classifies one text at several arousal levels
// reads the text once.

// Capitals, urgent words, routine acknowledgements: the verdict before arousal is consulted.
GateResult classify_text(std::string_view text, ReadingPath path = ReadingPath::Fast);
// For a caller that screened the text and counted its letters already
// (count_letter_case; trimming takes no letter away, so the whole text's count
// serves); PatternScreen::everything() is the reference reading.
GateResult classify_text(const text::Utf8Text& text, const PatternScreen& screen, const LetterCase& letters);
// The base classification: high arousal first, else the text's verdict.
GateResult classify_base(const GateResult& text_result, double arousal) noexcept;
// Carry-over from a previous urgent message.
GateResult amplify_carry_over(const GateResult& base, double arousal,
                              const std::optional<GateResult>& previous) noexcept;

}  // namespace velt::cognition
