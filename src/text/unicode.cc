// ICU-backed character properties and lower-casing, with ASCII fast paths.
#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>
#include <stdexcept>

#include "text/utf8.h"

namespace velt::text {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

// One root-locale case map for the process; ICU only reads it during mapping.
const UCaseMap& root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU case map unavailable");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return *map;
}

}  // namespace

bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_uppercase(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_emoji(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string lower_case(std::string_view s) {
  // ASCII first, in one branch-free (vectorisable) pass; any non-ASCII byte sends the text to ICU.
  std::string ascii(s);
  unsigned char seen = 0;
  for (char& c : ascii) {
    const auto u = static_cast<unsigned char>(c);
    seen |= u;
    c = static_cast<char>(static_cast<unsigned char>(u - 'A') < 26 ? u + ('a' - 'A') : u);
  }
  if ((seen & 0x80) == 0) return ascii;
  // Lower-casing can grow UTF-8 (U+0130 becomes three bytes); retry with the size ICU asks for.
  std::string out(s.size() + s.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = ucasemap_utf8ToLower(&root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                             static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU lower-case mapping failed");
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  throw std::runtime_error("ICU lower-case mapping failed");
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t prev = end;
    if (!is_white_space(previous_code_point(s, prev))) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velt::text
