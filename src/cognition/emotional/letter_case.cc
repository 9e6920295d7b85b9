// Letter and capital counts over Unicode properties, ASCII handled inline.
#include "cognition/emotional/letter_case.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace velt::cognition {

LetterCase count_letter_case(std::string_view s) noexcept {
  // ASCII text in one branch-free (vectorisable) pass; any non-ASCII byte sends it through the tables.
  std::size_t letters = 0;
  std::size_t uppercase = 0;
  unsigned char seen = 0;
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    seen |= byte;
    letters += static_cast<unsigned char>((byte | 0x20) - 'a') < 26;
    uppercase += static_cast<unsigned char>(byte - 'A') < 26;
  }
  if ((seen & 0x80) == 0) return {letters, uppercase};

  LetterCase counts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      ++pos;
      const bool upper = byte >= 'A' && byte <= 'Z';
      if (upper || (byte >= 'a' && byte <= 'z')) {
        ++counts.letters;
        if (upper) ++counts.uppercase;
      }
      continue;
    }
    const char32_t c = text::next_code_point(s, pos);
    if (text::is_alphabetic(c)) {
      ++counts.letters;
      if (text::is_uppercase(c)) ++counts.uppercase;
    }
  }
  return counts;
}

}  // namespace velt::cognition
