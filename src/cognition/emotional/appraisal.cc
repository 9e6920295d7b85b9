// The five pattern groups and the fixed order of arousal contributions; the
// order matters because it fixes the floating-point result.
#include "cognition/emotional/appraisal.h"

#include <algorithm>
#include <array>

#include "cognition/emotional/letter_case.h"
#include "text/regex.h"

namespace velt::cognition {
namespace {

using text::Regex;
using text::Utf8Text;

// A group matches when any of its patterns matches; patterns are tried in order.
template <std::size_t N>
using PatternGroup = std::array<Regex, N>;

template <std::size_t N>
bool matches(const PatternGroup<N>& group, const Utf8Text& text) {
  for (const Regex& pattern : group)
    if (pattern.is_match(text)) return true;
  return false;
}

const PatternGroup<1>& frustration() {
  static const PatternGroup<1> group{
      Regex(R"((?i)\b(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|panic|terrif)\w*\b)"),
  };
  return group;
}

// Confusion and struggle, long fruitless effort, failure, pressure.
const PatternGroup<4>& distress() {
  static const PatternGroup<4> group{
      Regex(R"((?i)\b(confus|stuck|struggl|annoying|difficult|weird|broken|fail|stress|anxious|worried|concern|nervous|overwhelm|upset|lost|wrong)\w*\b)"),
      Regex(R"((?i)\b(hours?|days?|forever|all day|all night|so long|too long|ages)\b.*\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not work)\w*\b)"),
      Regex(R"((?i)\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not)\b.*\b(work|help|fix|solve|progress)\w*\b)"),
      Regex(R"((?i)\b(deadline|pressure|rush|hurry|urgent|emergency|crisis)\w*\b)"),
  };
  return group;
}

// Enthusiasm, breakthrough.
const PatternGroup<2>& strong_positive() {
  static const PatternGroup<2> group{
      Regex(R"((?i)\b(amazing|awesome|perfect|excellent|brilliant|fantastic|incredible)\b)"),
      Regex(R"((?i)\b(finally|eureka|figured it out|nailed it|breakthrough)\b)"),
  };
  return group;
}

// Approval, gratitude.
const PatternGroup<2>& positive() {
  static const PatternGroup<2> group{
      Regex(R"((?i)\b(good|great|nice|helpful|works|working|better|improved|solved)\b)"),
      Regex(R"((?i)\b(thanks|thank you|appreciate)\b)"),
  };
  return group;
}

// A negator, then at most two words, then a negative stem.
const Regex& negation() {
  static const Regex pattern(
      R"((?i)\b(not|isn'?t|wasn'?t|aren'?t|weren'?t|haven'?t|hasn'?t|couldn'?t|shouldn'?t|wouldn'?t|never)\s+(?:\w+\s+){0,2}(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|confus|stuck|struggl|annoying|difficult|weird|broken|fail)\w*)");
  return pattern;
}

constexpr std::size_t MIN_LETTERS_FOR_CAPITALS = 8;

}  // namespace

Appraisal appraise_emotion(std::string_view text) { return appraise_emotion(Utf8Text(text)); }

Appraisal appraise_emotion(const Utf8Text& text) {
  const std::string_view s = text.view();
  if (s.empty()) return {};

  // The negation covers the whole message, not only the words it spans.
  const bool negated = negation().is_match(text);

  const auto exclamations = std::count(s.begin(), s.end(), '!');
  double arousal = exclamations < 3 ? static_cast<double>(exclamations) * 0.05 : 0.2;

  const double capitals = uppercase_share(count_letter_case(s), MIN_LETTERS_FOR_CAPITALS);
  if (capitals >= 0.5) {
    arousal += 0.2;
  } else if (capitals >= 0.3) {
    arousal += 0.1;
  }

  const bool frustrated = !negated && matches(frustration(), text);
  if (frustrated) arousal += 0.3;
  const bool distressed = !negated && matches(distress(), text);
  if (distressed) arousal += 0.15;
  const bool elated = matches(strong_positive(), text);
  if (elated) arousal += 0.3;
  const bool pleased = matches(positive(), text);
  if (pleased) arousal += 0.1;

  if (std::count(s.begin(), s.end(), '?') >= 3) arousal += 0.1;
  if (s.find("...") != std::string_view::npos || s.find("!!!") != std::string_view::npos) arousal += 0.05;
  arousal = std::clamp(arousal, 0.0, 1.0);

  double negative_score = 0.0;
  if (frustrated) negative_score += 0.4;
  if (distressed) negative_score += 0.2;
  double positive_score = 0.0;
  if (elated) positive_score += 0.4;
  if (pleased) positive_score += 0.2;

  Valence valence = Valence::Neutral;
  if (positive_score > negative_score) {
    valence = Valence::Positive;
  } else if (negative_score > positive_score) {
    valence = Valence::Negative;
  }
  return {valence, arousal};
}

}  // namespace velt::cognition
