// Character properties and lower-casing from the generated tables (unicode_tables.cc),
// with ASCII fast paths.
#include "text/unicode.h"

#include "text/unicode_tables.h"
#include "text/utf8.h"

namespace velt::text {
namespace {

bool has(char32_t c, std::uint16_t property) noexcept { return (tables::entry(c) & property) != 0; }

// Whether the text before `end` (backwards) or from `begin` (forwards) reaches a
// cased letter across case-ignorable characters only: the context of final sigma.
bool cased_before(std::string_view s, std::size_t end) noexcept {
  while (end > 0) {
    const std::uint16_t e = tables::entry(previous_code_point(s, end));
    if (e & tables::CASE_IGNORABLE) continue;
    return (e & tables::CASED) != 0;
  }
  return false;
}

bool cased_after(std::string_view s, std::size_t begin) noexcept {
  while (begin < s.size()) {
    const std::uint16_t e = tables::entry(next_code_point(s, begin));
    if (e & tables::CASE_IGNORABLE) continue;
    return (e & tables::CASED) != 0;
  }
  return false;
}

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t FINAL_SIGMA = 0x3C2;
constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;

}  // namespace

const char* unicode_version() noexcept { return tables::UNICODE_VERSION; }

bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return has(c, tables::ALPHABETIC);
}

bool is_uppercase(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return has(c, tables::UPPERCASE);
}

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return has(c, tables::WHITE_SPACE);
}

bool is_emoji(char32_t c) noexcept { return has(c, tables::EMOJI); }

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  return has(c, tables::NUMERIC);
}

std::string lower_case(std::string_view s) {
  // ASCII first, in one branch-free (vectorisable) pass; any non-ASCII byte sends the text to the tables.
  std::string ascii(s);
  unsigned char seen = 0;
  for (char& c : ascii) {
    const auto u = static_cast<unsigned char>(c);
    seen |= u;
    c = static_cast<char>(static_cast<unsigned char>(u - 'A') < 26 ? u + ('a' - 'A') : u);
  }
  if ((seen & 0x80) == 0) return ascii;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(ascii[pos++]);
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = next_code_point(s, pos);
    if (c == CAPITAL_I_WITH_DOT) {
      out.append("i\xCC\x87");  // the one unconditional mapping longer than a code point
    } else if (c == CAPITAL_SIGMA && cased_before(s, start) && !cased_after(s, pos)) {
      append_code_point(out, FINAL_SIGMA);
    } else {
      append_code_point(out, tables::simple_lower(c));
    }
  }
  return out;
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
