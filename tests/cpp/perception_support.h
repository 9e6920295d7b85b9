// Perception entry points that only tests call: the keyword set before sorting,
// the gate as one call on a GateInput, and the context pressure of a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cognition/detector/detector.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/message_reading.h"
#include "session/settling.h"
#include "text/regex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace velt::cognition {

// The documented keyword collection, step by step: lower-case, split at
// WORD_SEPARATOR through the regex engine, trim, drop stop words, keep words of
// `min_length` bytes and short technical terms.
inline std::unordered_set<std::string> collect_keywords(std::string_view raw, std::size_t min_length) {
  static const text::Regex word_separator("[\\s,;:!?\\.\\(\\)\\[\\]\\{\\}/\\\\]+");
  const std::string lowered = text::lower_case(text::Utf8Text(raw).view());
  auto keeps = [](char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); };
  std::unordered_set<std::string> keywords;
  for (std::string_view segment : word_separator.split(text::Utf8Text::trusted(lowered))) {
    while (!segment.empty()) {
      std::size_t next = 0;
      if (keeps(text::next_code_point(segment, next))) break;
      segment.remove_prefix(next);
    }
    while (!segment.empty()) {
      std::size_t start = segment.size();
      if (keeps(text::previous_code_point(segment, start))) break;
      segment = segment.substr(0, start);
    }
    if (segment.empty() || is_stop_word(segment)) continue;
    if (segment.size() >= min_length || is_short_tech_term(segment)) keywords.emplace(segment);
  }
  return keywords;
}

// The base classification: arousal first, then the text.
inline GateResult classify_base(const GateInput& input, ReadingPath path = ReadingPath::Fast) {
  return classify_base(classify_text(input.text, path), input.arousal);
}

// The gate as the session calls it: the base classification, then carry-over.
inline GateResult classify_message(const GateInput& input, ReadingPath path = ReadingPath::Fast) {
  return amplify_carry_over(classify_base(input, path), input.arousal, input.previous);
}

}  // namespace velt::cognition

namespace velt::session {

inline double context_pressure_of(std::string_view text, std::uint64_t turn_count) {
  return context_pressure_of(read_message(text), turn_count);
}

}  // namespace velt::session
