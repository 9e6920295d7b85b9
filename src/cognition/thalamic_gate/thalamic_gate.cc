// Gate rules in their fixed order: arousal, capitals, urgent patterns, then the
// routine patterns, which only short messages can match.
#include "cognition/thalamic_gate/thalamic_gate.h"

#include <array>

#include "cognition/emotional/letter_case.h"
#include "cognition/pattern_screen.h"
#include "text/regex.h"
#include "text/unicode.h"

namespace velt::cognition {
namespace {

using text::Regex;
using text::Utf8Text;

constexpr GateResult ROUTINE{GateClass::Routine, 0.95};
constexpr GateResult NOVEL{GateClass::Novel, 0.5};
constexpr GateResult URGENT{GateClass::Urgent, 0.7};
constexpr GateResult AROUSED{GateClass::Urgent, 0.85};

constexpr double HIGH_AROUSAL = 0.6;
constexpr double CARRY_OVER_AROUSAL = 0.4;
constexpr std::size_t MIN_LETTERS_FOR_SHOUTING = 8;
constexpr std::size_t MAX_ROUTINE_BYTES = 20;

// Errors and failures, deadlines, the user correcting the assistant, calls for help.
const std::array<Regex, 4>& urgent_patterns() {
  static const std::array<Regex, 4> patterns{
      Regex(R"((?i)\b(error|crash|bug|fail|broke|broken|block)\w*\b)"),
      Regex(R"((?i)\b(urgent|asap|deadline|immediately)\b)"),
      Regex(R"((?i)\b(actually|wait|no i meant|that'?s wrong)\b)"),
      Regex(R"((?i)\b(help!|please fix|fix now|need help)\b)"),
  };
  return patterns;
}

// Each anchored to the whole trimmed message: one acknowledgement phrase,
// one to four emoji, or a one- or two-digit number.
const std::array<Regex, 3>& routine_patterns() {
  static const std::array<Regex, 3> patterns{
      Regex(R"((?i)^(ok|okay|yes|yep|yeah|sure|thanks|thank you|got it|understood|right|alright|cool|nice|great|good|fine|perfect|exactly|correct|agreed|noted|i see)\.?!?$)"),
      Regex(R"(^[\p{Emoji}\s]{1,4}$)"),
      Regex(R"(^\d{1,2}\.?$)"),
  };
  return patterns;
}

using G = LiteralGroup;

// The literal group each urgent pattern needs, in list order.
constexpr std::array<LiteralGroup, 4> URGENT_LITERALS = {G::ErrorWord, G::Deadline, G::CorrectingWord, G::HelpCall};

}  // namespace

GateResult classify_text(std::string_view raw, ReadingPath path) {
  const Utf8Text text(raw);
  return classify_text(text, path == ReadingPath::Fast ? PatternScreen::of(text.view()) : PatternScreen::everything(),
                       count_letter_case(text.view()));
}

GateResult classify_text(const Utf8Text& text, const PatternScreen& screen, const LetterCase& letters) {
  // Trimming drops only white space: a literal at a word start of the trimmed
  // text is one of the whole text too, so the whole text's screen serves.
  const std::string_view trimmed_view = text::trim_white_space(text.view());
  const Utf8Text trimmed = Utf8Text::trusted(trimmed_view);
  if (uppercase_share(letters, MIN_LETTERS_FOR_SHOUTING) >= 0.5) return URGENT;
  // Each urgent pattern begins with its literal: its search starts at the first one.
  const std::size_t trimmed_from = static_cast<std::size_t>(trimmed_view.data() - text.view().data());
  for (std::size_t k = 0; k < URGENT_LITERALS.size(); ++k) {
    if (!screen.may_match(URGENT_LITERALS[k])) continue;
    const std::size_t first = screen.first_position(URGENT_LITERALS[k]);
    if (urgent_patterns()[k].is_match(trimmed, first > trimmed_from ? first - trimmed_from : 0)) return URGENT;
  }
  if (trimmed_view.size() <= MAX_ROUTINE_BYTES) {
    const auto& routine = routine_patterns();
    if ((screen.may_match(G::Acknowledgement) && routine[0].is_match(trimmed)) || routine[1].is_match(trimmed) ||
        routine[2].is_match(trimmed))
      return ROUTINE;
  }
  return NOVEL;
}

// A NaN arousal fails the comparison and escalates nothing.
GateResult classify_base(const GateResult& text_result, double arousal) noexcept {
  return arousal >= HIGH_AROUSAL ? AROUSED : text_result;
}

GateResult amplify_carry_over(const GateResult& base, double arousal,
                              const std::optional<GateResult>& previous) noexcept {
  const bool carries = previous.has_value() && previous->gate_class == GateClass::Urgent &&
                       arousal >= CARRY_OVER_AROUSAL && base.gate_class != GateClass::Urgent;
  return carries ? URGENT : base;
}


}  // namespace velt::cognition
