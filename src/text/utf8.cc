// UTF-8 validation and repair (the rules of the Unicode standard, table 3-7).
#include "text/utf8.h"

namespace velt::text {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 if ill-formed;
// `bad_len` receives the length of the maximal ill-formed subpart.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad_len) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) {
      bad_len = i;
      return 0;
    }
    const unsigned char b = byte(i);
    const unsigned char first_lo = (i == 1) ? lo : 0x80;
    const unsigned char first_hi = (i == 1) ? hi : 0xBF;
    if (b < first_lo || b > first_hi) {
      bad_len = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs dominate chat text: skip them eight bytes at a time.
    while (pos + 8 <= s.size()) {
      unsigned long long word = 0;
      for (int i = 0; i < 8; ++i) word |= static_cast<unsigned long long>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    std::size_t bad_len;
    const std::size_t len = sequence_length(s, pos, bad_len);
    if (len == 0) return pos;
    pos += len;
  }
  return s.size();
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t bad_len;
    const std::size_t len = sequence_length(s, pos, bad_len);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      pos += bad_len;
    } else {
      out.append(s.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Utf8Text::Utf8Text(std::string_view raw) {
  if (is_valid_utf8(raw)) {
    view_ = raw;
  } else {
    repaired_ = repair_utf8(raw);
    view_ = repaired_;
  }
}

}  // namespace velt::text
