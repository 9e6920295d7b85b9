// The generated character tables agree with ICU on every code point: each
// property, the lower-case mapping, and final sigma in the contexts that decide it.
// Built with ICU when the machine has it (libicu-dev); skipped otherwise.
#include <gtest/gtest.h>

#include <string>

#include "text/unicode.h"
#include "text/utf8.h"

#ifdef VELT_HAVE_ICU
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#endif

namespace velt::text {
namespace {

#ifdef VELT_HAVE_ICU

std::string icu_lower(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  std::string out(s.size() * 3 + 8, '\0');
  const int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           static_cast<int32_t>(s.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_code_point(s, c);
  return s;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The Unicode version of this machine's ICU; another version than the tables' is a
// reason to regenerate them (tools/unicode/generate), not a fault of the tables.
std::string icu_unicode_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

#define SKIP_UNLESS_SAME_UNICODE()                                                                  \
  if (icu_unicode_version() != unicode_version())                                                   \
  GTEST_SKIP() << "ICU has Unicode " << icu_unicode_version() << ", the tables " << unicode_version()

TEST(UnicodeTables, EveryCodePointHasIcusProperties) {
  SKIP_UNLESS_SAME_UNICODE();
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 20; ++c) {
    const auto u = static_cast<UChar32>(c);
    const int8_t type = u_charType(u);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    const bool same = is_alphabetic(c) == static_cast<bool>(u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) &&
                      is_uppercase(c) == static_cast<bool>(u_hasBinaryProperty(u, UCHAR_UPPERCASE)) &&
                      is_white_space(c) == static_cast<bool>(u_hasBinaryProperty(u, UCHAR_WHITE_SPACE)) &&
                      is_emoji(c) == static_cast<bool>(u_hasBinaryProperty(u, UCHAR_EMOJI)) && is_numeric(c) == numeric;
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "properties differ at U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(UnicodeTables, EveryCodePointLowerCasesAsIcuDoes) {
  SKIP_UNLESS_SAME_UNICODE();
  // Alone, and as the neighbour that decides whether a capital sigma is final:
  // after it, before it, and between a cased letter and it.
  const std::string sigma = "\xCE\xA3";
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 20; ++c) {
    if (is_surrogate(c)) continue;
    const std::string ch = utf8_of(c);
    for (const std::string& text : {ch, "A" + sigma + ch, ch + sigma, "A" + ch + sigma, "\xC3\xA9" + ch}) {
      if (lower_case(text) != icu_lower(text)) {
        ++mismatches;
        ADD_FAILURE() << "lower_case differs at U+" << std::hex << static_cast<unsigned>(c) << " in \"" << text << "\"";
      }
    }
  }
}

#else

TEST(UnicodeTables, ComparedWithIcu) { GTEST_SKIP() << "ICU is not installed (libicu-dev); nothing to compare with"; }

#endif

}  // namespace
}  // namespace velt::text
