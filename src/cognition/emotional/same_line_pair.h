// Search for patterns of the form "(?i)<first>.*<second>": a match of the first
// part followed, later on the same line, by a match of the second part.
//
// Searched as one pattern, every occurrence of the first part makes the engine
// scan the rest of the line again, so a long line full of such words ('not not
// not ...') costs time quadratic in its length. This search reads the text
// about once: it finds the first part's leftmost match, looks for the second
// part in the rest of that line, and otherwise goes on from the next line.
//
// The result equals the one-pattern search when no match of the first part can
// end before the end of the leftmost one, and the first part ends in a word
// boundary after a word character. Both hold for word alternations between
// \b...\b whose alternatives end in word characters, the only kind used here.
#pragma once

#include <string>
#include <string_view>

#include "text/regex.h"
#include "text/utf8.h"

namespace velt::cognition {

class SameLinePair {
 public:
  // `pattern` is written out whole; it is split at its first ".*", and a leading
  // "(?i)" applies to both parts.
  explicit SameLinePair(std::string_view pattern);

  bool is_match(const text::Utf8Text& text) const;

 private:
  struct Parts {
    std::string first;
    std::string second;
  };
  static Parts split(std::string_view pattern);
  explicit SameLinePair(const Parts& parts);

  text::Regex first_;
  text::Regex second_;
};

}  // namespace velt::cognition
