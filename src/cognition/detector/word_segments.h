// Splitting a text into word segments at runs of WORD_SEPARATOR characters by
// a table instead of the regex engine: white space (the White_Space property)
// and , ; : ! ? . ( ) [ ] { } / \ separate words.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "text/utf8.h"

namespace velt::cognition {

namespace word_segments_detail {

constexpr std::array<bool, 128> ascii_separators() {
  std::array<bool, 128> table{};
  for (const char c : std::string_view("\t\n\v\f\r ,;:!?.()[]{}/\\")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
inline constexpr std::array<bool, 128> ASCII_SEPARATOR = ascii_separators();

// White_Space beyond ASCII: the same list the regex translation spells out for \s.
constexpr bool is_non_ascii_white_space(char32_t c) noexcept {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace word_segments_detail

// Calls `on_segment(segment)` for every piece of valid UTF-8 between maximal
// separator runs, the (possibly empty) first and last pieces included, exactly
// as splitting at the matches of WORD_SEPARATOR does.
template <class F>
void for_each_word_segment(std::string_view s, F&& on_segment) {
  using word_segments_detail::ASCII_SEPARATOR;
  std::size_t segment_start = 0;
  std::size_t pos = 0;
  bool in_separators = false;
  while (pos < s.size()) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    const std::size_t start = pos;
    bool separator;
    if (byte < 0x80) {
      separator = ASCII_SEPARATOR[byte];
      ++pos;
    } else {
      separator = word_segments_detail::is_non_ascii_white_space(text::next_code_point(s, pos));
    }
    if (separator && !in_separators) {
      on_segment(s.substr(segment_start, start - segment_start));
      in_separators = true;
    } else if (!separator && in_separators) {
      segment_start = start;
      in_separators = false;
    }
  }
  on_segment(in_separators ? s.substr(s.size()) : s.substr(segment_start));
}

}  // namespace velt::cognition
