// One validation of the message, then each text-only reading over it.
#include "session/message_reading.h"

#include "cognition/detector/detector.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace velt::session {
namespace {

bool mentions_earlier(std::string_view valid_utf8) {
  const std::string lowered = text::lower_case(valid_utf8);
  for (const std::string_view word : {"before", "earlier", "previous"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

MessageReading read_message(std::string_view raw) {
  const text::Utf8Text text(raw);
  MessageReading reading;
  reading.appraisal = cognition::appraise_emotion(text);
  reading.keywords = cognition::extract_keywords(text.view());
  reading.gate_text_result = cognition::classify_text(text);
  reading.recalls_earlier_context = mentions_earlier(text.view());
  return reading;
}

bool recalls_earlier_context(std::string_view raw) { return mentions_earlier(text::Utf8Text(raw).view()); }

}  // namespace velt::session
