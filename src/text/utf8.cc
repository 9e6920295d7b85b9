// UTF-8 validation and repair over check_utf8.
#include "text/utf8.h"

namespace velt::text {

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs dominate chat text: skip them eight bytes at a time.
    while (pos + 8 <= s.size()) {
      unsigned long long word = 0;
      for (int i = 0; i < 8; ++i) word |= static_cast<unsigned long long>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
      // A set top bit in any of the eight bytes ends the word scan; check_utf8 then resumes at
      // `pos`, which may still be an ASCII byte ahead of it.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    // Needed because check_utf8 reads s[at] without a bounds check.
    if (pos >= s.size()) break;
    const Utf8Check check = check_utf8(s, pos);
    if (check.length == 0) return pos;
    pos += check.length;
  }
  return s.size();
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Check check = check_utf8(s, pos);
    if (check.length == 0) {
      out.append("\xEF\xBF\xBD");
      // For "\xE0\x80", bad_at is pos + 1, giving one U+FFFD; the 0x80 then fails as a lead byte
      // (bad_at == pos) and gets a second.
      pos = check.bad_at > pos ? check.bad_at : pos + 1;  // past the maximal ill-formed subpart
    } else {
      out.append(s.substr(pos, check.length));
      pos += check.length;
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  // Counts every byte that is not a 10xxxxxx continuation byte, e.g. "é" (C3 A9) gives 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Utf8Text::Utf8Text(std::string_view raw) {
  // Valid input is only viewed, so the caller's bytes must outlive this object.
  if (is_valid_utf8(raw)) {
    view_ = raw;
  } else {
    repaired_ = repair_utf8(raw);
    view_ = repaired_;
  }
}

}  // namespace velt::text
