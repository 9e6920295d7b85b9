// One validation of the message, then each text-only reading over it.
#include "session/message_reading.h"

#include "cognition/detector/detector.h"
#include "cognition/pattern_screen.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace velt::session {
namespace {

bool mentions_earlier(std::string_view lowered) {
  for (const std::string_view word : {"before", "earlier", "previous"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

MessageReading read_message(std::string_view raw, cognition::ReadingPath path) {
  const text::Utf8Text text(raw);
  // One lower-cased copy serves the keywords and the context words; one screen
  // and one letter count serve the appraisal and the gate.
  const std::string lowered = text::lower_case(text.view());
  const cognition::PatternScreen screen = path == cognition::ReadingPath::Fast
                                              ? cognition::PatternScreen::of(text.view())
                                              : cognition::PatternScreen::everything();
  MessageReading reading;
  const cognition::LetterCase letters = cognition::count_letter_case(text.view());
  reading.appraisal = cognition::appraise_emotion(text, screen, letters);
  reading.keywords = cognition::keywords_of_lower_case(lowered, path);
  reading.gate_text_result = cognition::classify_text(text, screen, letters);
  reading.recalls_earlier_context = mentions_earlier(lowered);
  return reading;
}

}  // namespace velt::session
