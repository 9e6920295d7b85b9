// UTF-8 encoding, decoding, validation and repair: the one unit for the text,
// JSON and binding code. Every text that enters the perception code is checked
// once here; later regex searches over it skip their own UTF check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velt::text {

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
inline char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  char32_t cp;
  if (b0 < 0xE0) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    pos += 2;
  } else if (b0 < 0xF0) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    pos += 3;
  } else {
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    pos += 4;
  }
  return cp;
}

// Decodes the code point that ends at `end` of valid UTF-8 and moves `end` to its start.
inline char32_t previous_code_point(std::string_view s, std::size_t& end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const char32_t cp = next_code_point(s, pos);
  end = start;
  return cp;
}

// Writes the UTF-8 encoding of a Unicode scalar value at `out` (room for four
// bytes) and returns the end of what it wrote.
inline char* encode_code_point(char* out, char32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Appends the UTF-8 encoding of a Unicode scalar value.
inline void append_code_point(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_code_point(bytes, cp));
}

// The outcome of checking the one UTF-8 sequence that starts at some position.
struct Utf8Check {
  std::size_t length = 0;  // bytes in the well-formed sequence, 0 if ill-formed
  std::size_t bad_at = 0;  // when ill-formed: offset of the first byte that does not fit
  bool truncated = false;  // when ill-formed: the text ended inside the sequence
};

// Checks the sequence that starts at `at` against the rules of the Unicode
// standard (table 3-7: no overlong forms, no surrogates, nothing above U+10FFFF).
// The bytes from `at` to `bad_at` (at least one) are the maximal ill-formed subpart.
inline Utf8Check check_utf8(std::string_view s, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return {1, 0, false};
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, at, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= s.size()) return {0, at + i, true};
    const auto byte = static_cast<unsigned char>(s[at + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) return {0, at + i, false};
  }
  return {length, 0, false};
}

// Length in bytes of the longest prefix of `s` that is well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view s) noexcept;

inline bool is_valid_utf8(std::string_view s) noexcept { return valid_utf8_prefix(s) == s.size(); }

// Copy of `s` in which every ill-formed sequence is replaced by U+FFFD, one per
// maximal ill-formed subpart (the usual "lossy" conversion).
std::string repair_utf8(std::string_view s);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_code_points(std::string_view s) noexcept;

// A text known to be valid UTF-8: a view of the caller's bytes when they are
// valid, otherwise a repaired copy. Neither copied nor moved, so the view stays
// valid for the object's lifetime.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view raw);
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;

  // For a sub-view of text that is already known to be valid (cut at code point boundaries).
  static Utf8Text trusted(std::string_view valid) { return Utf8Text(valid, Trusted{}); }

  std::string_view view() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }

 private:
  struct Trusted {};
  Utf8Text(std::string_view valid, Trusted) : view_(valid) {}

  std::string repaired_;
  std::string_view view_;
};

}  // namespace velt::text
