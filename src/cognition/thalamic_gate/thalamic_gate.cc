// Gate rules in their fixed order: arousal, capitals, urgent patterns, then the
// routine patterns, which only short messages can match.
#include "cognition/thalamic_gate/thalamic_gate.h"

#include <array>

#include "cognition/emotional/letter_case.h"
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

template <std::size_t N>
bool any_matches(const std::array<Regex, N>& patterns, const Utf8Text& text) {
  for (const Regex& pattern : patterns)
    if (pattern.is_match(text)) return true;
  return false;
}

}  // namespace

GateResult classify_text(std::string_view text) { return classify_text(Utf8Text(text)); }

GateResult classify_text(const Utf8Text& text) {
  const std::string_view trimmed_view = text::trim_white_space(text.view());
  const Utf8Text trimmed = Utf8Text::trusted(trimmed_view);
  if (uppercase_share(count_letter_case(trimmed_view), MIN_LETTERS_FOR_SHOUTING) >= 0.5) return URGENT;
  if (any_matches(urgent_patterns(), trimmed)) return URGENT;
  if (trimmed_view.size() <= MAX_ROUTINE_BYTES && any_matches(routine_patterns(), trimmed)) return ROUTINE;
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

GateResult classify_base(const GateInput& input) {
  // The arousal test needs no text scan.
  if (input.arousal >= HIGH_AROUSAL) return AROUSED;
  return classify_text(input.text);
}

GateResult classify_message(const GateInput& input) {
  return amplify_carry_over(classify_base(input), input.arousal, input.previous);
}

}  // namespace velt::cognition
