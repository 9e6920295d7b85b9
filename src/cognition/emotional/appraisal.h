// Emotional appraisal of a user message: its valence and how agitated the
// user is, read from fixed word patterns and punctuation cues.
#pragma once

#include <cstdint>
#include <string_view>

#include "cognition/emotional/letter_case.h"
#include "cognition/pattern_screen.h"
#include "cognition/reading_path.h"
#include "text/utf8.h"

namespace velt::cognition {

enum class Valence : std::uint8_t { Positive = 0, Negative = 1, Neutral = 2 };

struct Appraisal {
  Valence valence = Valence::Neutral;
  double arousal = 0.0;  // in [0, 1]
  friend bool operator==(const Appraisal&, const Appraisal&) = default;
};

// Reads the raw (untrimmed) message. Pure: the same text gives the same appraisal.
Appraisal appraise_emotion(std::string_view text, ReadingPath path = ReadingPath::Fast);
// For a caller that screened the text and counted its letters already
// (count_letter_case); PatternScreen::everything() is the reference reading.
Appraisal appraise_emotion(const text::Utf8Text& text, const PatternScreen& screen, const LetterCase& letters);

}  // namespace velt::cognition
