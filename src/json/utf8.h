// Well-formedness of raw UTF-8 sequences, shared by the reader (which refuses
// ill-formed bytes) and the writer (which repairs them).
#pragma once

#include <cstddef>
#include <string_view>

namespace velt::json {

// The outcome of checking one raw multi-byte UTF-8 sequence.
struct Utf8Check {
  std::size_t length = 0;   // bytes in the well-formed sequence, 0 if ill-formed
  std::size_t bad_at = 0;   // when ill-formed: offset of the first byte that does not fit
  bool truncated = false;   // when ill-formed: the text ended inside the sequence
};

// Checks the sequence that starts with a byte >= 0x80 at `at` (well-formed
// UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF).
inline Utf8Check check_utf8(std::string_view s, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(s[at]);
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

}  // namespace velt::json
