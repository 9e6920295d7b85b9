// UTF-8 decoding and validation. Every text that enters the perception code is
// checked once here; later regex searches over it skip their own UTF check.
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

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_code_point(std::string& out, char32_t cp);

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
