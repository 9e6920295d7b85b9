// Case mapping, character properties and UTF-8 handling.
#include "text/unicode.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace velt::text {
namespace {

TEST(LowerCase, FullMappingWithFinalSigma) {
  EXPECT_EQ(lower_case("HeLLo"), "hello");
  // ΟΔΟΣ: the last sigma becomes final ς, the others stay σ... here only one sigma, at the end.
  EXPECT_EQ(lower_case("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  // ΣΑΣ ΣΑ: final sigma only at the end of a word.
  EXPECT_EQ(lower_case("\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1");
  // Dotted capital I maps to i followed by a combining dot (full mapping, three bytes).
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(lower_case("\xE2\x84\xAA"), "k");  // Kelvin sign
}

TEST(Properties, MatchTheUnicodeDatabase) {
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_alphabetic(U'\u2160'));  // Roman numeral one: Nl and Alphabetic
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_uppercase(U'\u00C9'));
  EXPECT_FALSE(is_uppercase(U'\u00E9'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_TRUE(is_numeric(U'\uFF11'));   // fullwidth digit one, Nd
  EXPECT_TRUE(is_numeric(U'\u00B2'));   // superscript two, No
  EXPECT_TRUE(is_numeric(U'\u2160'));   // Nl
  EXPECT_FALSE(is_numeric(U'x'));
  EXPECT_TRUE(is_emoji(U'#'));
  EXPECT_TRUE(is_emoji(U'\U0001F44D'));
  EXPECT_FALSE(is_emoji(U'\u200D'));
  EXPECT_FALSE(is_emoji(U'\uFE0F'));
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  ok  "), "ok");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80ok\xC2\xA0\n"), "ok");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bok"), "\xE2\x80\x8Bok");  // zero-width space stays
  EXPECT_EQ(trim_white_space(" \t "), "");
}

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string repaired;
};

TEST(Utf8, ValidatesAndRepairsIllFormedSequences) {
  const Utf8Case cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x91\x8D", true, "\xF0\x9F\x91\x8D"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                      // truncated: one replacement
      {std::string("12345678\xFF", 9), false, "12345678\xEF\xBF\xBD"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(repair_utf8(c.bytes), c.repaired) << c.bytes;
  }
}

TEST(Utf8, EncodesEveryLengthAndDecodesItBack) {
  const struct {
    char32_t code_point;
    std::string bytes;
  } cases[] = {
      {U'\0', std::string(1, '\0')}, {U'\x7F', "\x7F"},      {U'\x80', "\xC2\x80"},
      {U'\u07FF', "\xDF\xBF"},       {U'\u0800', "\xE0\xA0\x80"}, {U'\uFFFD', "\xEF\xBF\xBD"},
      {U'\U00010000', "\xF0\x90\x80\x80"}, {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string encoded;
    append_code_point(encoded, c.code_point);
    EXPECT_EQ(encoded, c.bytes);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(encoded, pos), c.code_point);
    EXPECT_EQ(pos, encoded.size());
    EXPECT_EQ(check_utf8(encoded, 0).length, encoded.size());
  }
}

TEST(Utf8, CheckNamesWhereASequenceGoesWrong) {
  const struct {
    std::string bytes;
    std::size_t bad_at;
    bool truncated;
  } cases[] = {
      {"\x80", 0, false},          // a continuation byte cannot lead
      {"\xC1\xBF", 0, false},      // overlong lead
      {"\xE0\x9F\x80", 1, false},  // overlong three-byte form
      {"\xED\xA0\x80", 1, false},  // surrogate
      {"\xF4\x90\x80\x80", 1, false},
      {"\xE2\x82", 2, true},       // the text ends inside
      {"\xF0\x9F\x91(", 3, false},
  };
  for (const auto& c : cases) {
    const Utf8Check check = check_utf8(c.bytes, 0);
    EXPECT_EQ(check.length, 0u) << c.bytes;
    EXPECT_EQ(check.bad_at, c.bad_at) << c.bytes;
    EXPECT_EQ(check.truncated, c.truncated) << c.bytes;
  }
}

TEST(Utf8, CountsCodePoints) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("a\xC3\xA9\xF0\x9F\x91\x8D"), 3u);
}

}  // namespace
}  // namespace velt::text
