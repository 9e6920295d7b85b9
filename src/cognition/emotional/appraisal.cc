// The five pattern groups and the fixed order of arousal contributions; the
// order matters because it fixes the floating-point result.
#include "cognition/emotional/appraisal.h"

#include <algorithm>
#include <array>

#include "cognition/emotional/emotion_patterns.h"
#include "cognition/emotional/letter_case.h"
#include "cognition/emotional/same_line_pair.h"
#include "cognition/pattern_screen.h"
#include "text/regex.h"

namespace velt::cognition {
namespace {

using text::Regex;
using text::Utf8Text;

using G = LiteralGroup;

// Whether `pattern`, which begins with a literal of `group`, matches: not at
// all when the screen found none, else searched from the first one.
bool screened_match(const Regex& pattern, LiteralGroup group, const Utf8Text& text, const PatternScreen& screen) {
  // Skipping the regex when the screen saw no literal of the group saves the search. Starting at
  // the first literal found is enough because the pattern begins with one.
  return screen.may_match(group) && pattern.is_match(text, screen.first_position(group));
}

const Regex& frustration() {
  static const Regex pattern(FRUSTRATION[0]);
  return pattern;
}

// The two SameLinePair members need both of their parts on one line, as the DISTRESS comment says.
// The other two members are plain regexes.
struct DistressGroup {
  Regex struggle{DISTRESS[0]};
  SameLinePair long_effort{DISTRESS[1]};
  SameLinePair failure{DISTRESS[2]};
  Regex pressure{DISTRESS[3]};

  bool matches(const Utf8Text& text, const PatternScreen& screen) const {
    // Each pair pattern runs only when the screen saw both of its literal groups. The || chain
    // stops at the first part that matches.
    return screened_match(struggle, G::Struggle, text, screen) ||
           (screen.may_match(G::LongEffort) && screen.may_match(G::EffortFailed) && long_effort.is_match(text)) ||
           (screen.may_match(G::Failure) && screen.may_match(G::FailedAction) && failure.is_match(text)) ||
           screened_match(pressure, G::Pressure, text, screen);
  }
};

const DistressGroup& distress() {
  static const DistressGroup group;
  return group;
}

const std::array<Regex, 2>& strong_positive() {
  static const std::array<Regex, 2> group{Regex(STRONG_POSITIVE[0]), Regex(STRONG_POSITIVE[1])};
  return group;
}

const std::array<Regex, 2>& positive() {
  static const std::array<Regex, 2> group{Regex(POSITIVE[0]), Regex(POSITIVE[1])};
  return group;
}

const Regex& negation() {
  static const Regex pattern(NEGATION);
  return pattern;
}

// With fewer than eight letters uppercase_share gives 0, so a short "OK!" never counts as
// shouting.
constexpr std::size_t MIN_LETTERS_FOR_CAPITALS = 8;

}  // namespace

Appraisal appraise_emotion(std::string_view raw, ReadingPath path) {
  const Utf8Text text(raw);
  // The fast path screens the text for literals first. The other path uses
  // PatternScreen::everything(), the reference reading, under which every group may match.
  return appraise_emotion(text, path == ReadingPath::Fast ? PatternScreen::of(text.view()) : PatternScreen::everything(),
                          count_letter_case(text.view()));
}

Appraisal appraise_emotion(const Utf8Text& text, const PatternScreen& screen, const LetterCase& letters) {
  const std::string_view s = text.view();
  // An empty message keeps the default appraisal: Neutral with arousal 0.
  if (s.empty()) return {};

  // The negation covers the whole message, not only the words it spans.
  const bool negated = screen.may_match(G::NegatedStem) && screened_match(negation(), G::Negator, text, screen);

  const auto exclamations = std::count(s.begin(), s.end(), '!');
  // One or two marks add 0.05 each, so two give 0.1. Three or more give a flat 0.2.
  double arousal = exclamations < 3 ? static_cast<double>(exclamations) * 0.05 : 0.2;

  const double capitals = uppercase_share(letters, MIN_LETTERS_FOR_CAPITALS);
  // For example, 4 capitals among 10 letters is a share of 0.4, which adds 0.1.
  if (capitals >= 0.5) {
    arousal += 0.2;
  } else if (capitals >= 0.3) {
    arousal += 0.1;
  }

  // A negation clears only frustration and distress. The positive groups below ignore it.
  const bool frustrated = !negated && screened_match(frustration(), G::Frustration, text, screen);
  if (frustrated) arousal += 0.3;
  const bool distressed = !negated && distress().matches(text, screen);
  if (distressed) arousal += 0.15;
  const bool elated = screened_match(strong_positive()[0], G::Enthusiasm, text, screen) ||
                      screened_match(strong_positive()[1], G::Breakthrough, text, screen);
  if (elated) arousal += 0.3;
  const bool pleased = screened_match(positive()[0], G::Approval, text, screen) ||
                       screened_match(positive()[1], G::Gratitude, text, screen);
  if (pleased) arousal += 0.1;

  if (std::count(s.begin(), s.end(), '?') >= 3) arousal += 0.1;
  // "!!!" also counts toward the exclamation term above, so it raises arousal twice.
  if (s.find("...") != std::string_view::npos || s.find("!!!") != std::string_view::npos) arousal += 0.05;
  // All cues together sum to 1.4: 0.2+0.2+0.3+0.15+0.3+0.1+0.1+0.05. The clamp caps that at 1.
  arousal = std::clamp(arousal, 0.0, 1.0);

  double negative_score = 0.0;
  if (frustrated) negative_score += 0.4;
  if (distressed) negative_score += 0.2;
  double positive_score = 0.0;
  if (elated) positive_score += 0.4;
  if (pleased) positive_score += 0.2;

  // Frustrated alone (0.4 against 0) gives Negative. Elated and distressed (0.4 against 0.2) gives
  // Positive. Frustrated and elated tie at 0.4, which stays Neutral.
  Valence valence = Valence::Neutral;
  if (positive_score > negative_score) {
    valence = Valence::Positive;
  } else if (negative_score > positive_score) {
    valence = Valence::Negative;
  }
  return {valence, arousal};
}

}  // namespace velt::cognition
