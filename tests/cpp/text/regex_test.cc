// The regex wrapper follows the system's matching rules, including where
// PCRE2's own defaults differ: pinned here on non-ASCII input.
#include "text/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velt::text {
namespace {

struct MatchCase {
  const char* pattern;
  const char* subject;
  bool matches;
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << '/' << c.pattern << '/'; }
};

class MatchingRules : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchingRules, IsMatch) {
  const MatchCase& c = GetParam();
  const Regex regex(c.pattern);
  const Utf8Text subject(c.subject);
  EXPECT_EQ(regex.is_match(subject), c.matches) << "pattern " << c.pattern << " on \"" << c.subject << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    WordCharacters, MatchingRules,
    ::testing::Values(
        // Combining marks are word characters: no boundary inside "cafe\u0301".
        MatchCase{"^\\w+$", "cafe\xCC\x81", true}, MatchCase{"\\bcafe\\b", "cafe\xCC\x81", false},
        // Join_Control (ZWJ) is a word character.
        MatchCase{"^\\w+$", "a\xE2\x80\x8D" "b", true},
        // Connector punctuation beyond '_' (U+203F undertie) is a word character.
        MatchCase{"^\\w+$", "a\xE2\x80\xBF" "b", true}, MatchCase{"^\\w+$", "snake_case", true},
        // Other_Alphabetic symbols (circled letter A, category So) are word characters.
        MatchCase{"^\\w$", "\xE2\x92\xB6", true},
        // Other numbers (superscript two) are not word characters, decimal digits of any script are.
        MatchCase{"^\\w+$", "x\xC2\xB2", false}, MatchCase{"\\bx\\b", "x\xC2\xB2", true},
        MatchCase{"^\\w+$", "\xEF\xBC\x91\xEF\xBC\x92", true},  // fullwidth 1 2
        // Letters of other scripts.
        MatchCase{"^\\w+$", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},
        MatchCase{"\\bbug", "debug", false}, MatchCase{"\\bbug", "a bug", true}, MatchCase{"\\bbug", "\xC3\xA9" "bug", false},
        MatchCase{"^\\W$", "-", true}, MatchCase{"^\\W$", "\xCC\x81", false},
        MatchCase{"\\Bug", "bug", true}, MatchCase{"\\Bbu", "bug", false}));

INSTANTIATE_TEST_SUITE_P(
    WhiteSpaceAndDigits, MatchingRules,
    ::testing::Values(
        MatchCase{"^\\s$", "\xC2\xA0", true},        // no-break space
        MatchCase{"^\\s$", "\xE3\x80\x80", true},    // ideographic space
        MatchCase{"^\\s$", "\xC2\x85", true},        // next line
        MatchCase{"^\\s$", "\xE1\xA0\x8E", false},   // Mongolian vowel separator is not White_Space
        MatchCase{"^\\s$", "\xE2\x80\x8B", false},   // zero-width space is not White_Space
        MatchCase{"^[\\s\\S]$", "\xE1\xA0\x8E", true}, MatchCase{"^\\S$", "\xE1\xA0\x8E", true},
        MatchCase{"^\\d$", "\xD9\xA3", true},        // Arabic-Indic three
        MatchCase{"^\\d$", "\xC2\xB2", false}));     // superscript two is No, not Nd

INSTANTIATE_TEST_SUITE_P(
    CaseFolding, MatchingRules,
    ::testing::Values(
        MatchCase{"(?i)^k$", "\xE2\x84\xAA", true},   // Kelvin sign folds to k
        MatchCase{"(?i)^s$", "\xC5\xBF", true},       // long s folds to s
        MatchCase{"(?i)^i$", "\xC4\xB0", false},      // dotted capital I has no simple folding to i
        MatchCase{"(?i)^\xCF\x83$", "\xCE\xA3", true},  // sigma
        MatchCase{"(?i)^stra\xC3\x9F" "e$", "STRASSE", false}));  // no full (multi-character) folding

INSTANTIATE_TEST_SUITE_P(
    AnchorsAndDot, MatchingRules,
    ::testing::Values(
        MatchCase{"^ok$", "ok\n", false},             // `$` without (?m): only at the very end
        MatchCase{"^ok$", "ok", true}, MatchCase{"(?m)^ok$", "x\nok\ny", true},
        MatchCase{"(?m)^ok$", "ok\r\n", false},       // only a line feed ends a line
        MatchCase{"a.b", "a\nb", false}, MatchCase{"a.b", "a\rb", true}, MatchCase{"a.b", "a\xE2\x80\xA8" "b", true},
        MatchCase{"^[\\p{Emoji}\\s]{1,4}$", "\xF0\x9F\x91\x8D", true},
        MatchCase{"^[\\p{Emoji}\\s]{1,4}$", "#1*", true},
        MatchCase{"^[\\p{Emoji}\\s]{1,4}$", "\xE2\x9D\xA4\xEF\xB8\x8F", false},  // variation selector
        MatchCase{"^[\\p{Emoji}\\s]{1,4}$", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", false}));  // ZWJ

TEST(Regex, CountsNonOverlappingMatchesLeftToRight) {
  const Regex regex("aa");
  EXPECT_EQ(regex.count(Utf8Text("aaaaa")), 2u);
  const Regex lazy("```[\\s\\S]*?```");
  const Utf8Text text("```a``` x ```b\n``` ```open");
  EXPECT_EQ(lazy.find_all(text), (std::vector<MatchSpan>{{0, 7}, {10, 18}}));
}

TEST(Regex, LeftmostFirstAlternation) {
  const Regex regex("(a|ab)");
  const auto spans = regex.find_all(Utf8Text("ab"));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (MatchSpan{0, 1}));
}

TEST(Regex, SplitKeepsEmptyEdgePieces) {
  const Regex regex(",+");
  const Utf8Text text(",a,,b,");
  const std::vector<std::string_view> pieces = regex.split(text);
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"", "a", "b", ""}));
  EXPECT_EQ(regex.split(Utf8Text("")), (std::vector<std::string_view>{""}));
}

TEST(Regex, EmptyMatchesAdvanceByWholeCharacters) {
  const Regex regex("x*");
  // Empty matches at every character boundary of "é" + "b", never inside the two-byte "é".
  const auto spans = regex.find_all(Utf8Text("\xC3\xA9" "b"));
  EXPECT_EQ(spans, (std::vector<MatchSpan>{{0, 0}, {2, 2}, {3, 3}}));
}

TEST(Regex, InvalidPatternIsAnInternalError) {
  try {
    const Regex regex("(unclosed");
    FAIL() << "compiled an invalid pattern";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "valid regex");
  }
}

TEST(Regex, InvalidUtf8IsRepairedBeforeMatching) {
  const Utf8Text text("ab\xFF" "cd");
  EXPECT_EQ(text.view(), "ab\xEF\xBF\xBD" "cd");
  EXPECT_EQ(Regex("^ab.cd$").count(text), 1u);
}

TEST(TranslatePattern, KeepsOtherEscapesAndClassBrackets) {
  EXPECT_EQ(translate_pattern("[\\]\\.]"), "[\\]\\.]");
  EXPECT_EQ(translate_pattern("[]a]"), "[]a]");
  EXPECT_EQ(translate_pattern("\\d\\."), "\\d\\.");
  EXPECT_EQ(translate_pattern("[\\s,]"),
            "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000},]");
  EXPECT_EQ(translate_pattern("[\\b]"), "[\\b]");  // backspace inside a class
}

}  // namespace
}  // namespace velt::text

namespace velt::text {
namespace {

// Boundaries next to an item that always consumes a word character (or never
// does) are rewritten as a single look-around; the result must match exactly
// what the general two-sided boundary matches.
TEST(BoundaryRewrite, SimplifiedBoundariesMatchTheGeneralForm) {
  const char* const patterns[] = {
      "(?i)\\b(first|then|next|finally|step\\s*\\d)\\b",
      "(?i)\\b(frustrat|angry|furious|hate)\\w*\\b",
      "(?i)\\b(hours?|days?|all day|so long)\\b.*\\b(nothing|no luck|can'?t|not work)\\w*\\b",
      "(?i)\\b(help!|please fix|fix now|need help)\\b",
      "(?i)\\b(not|isn'?t|never)\\s+(?:\\w+\\s+){0,2}(frustrat|angry)\\w*",
      "\\b!\\b",
      "x?\\b",
      "\\b(?:a|!)",
  };
  const char* const subjects[] = {
      "", "first", "then step 2 and step3", "step 12", "first\xCC\x81 then", "\xC3\xA9" "first", "xfirst",
      "angry!", "so angry\xE2\x80\x8D", "hours of nothing", "days and I can't work", "all day\nno luck",
      "help!", "help! me", "help!x", "please fix it", "a ! b", "a!b", "!", "x", "xx", "isn't angry", "never ever so angry",
      "not a b c angry", "\xE2\x80\xBF" "then", "_then_", "then\xC2\xB2", "\xE2\x92\xB6" "first",
  };
  for (const char* pattern : patterns) {
    const Regex fast(pattern);
    const Regex general(pattern, BoundaryRewrite::General);
    for (const char* subject : subjects) {
      const Utf8Text text(subject);
      EXPECT_EQ(fast.find_all(text), general.find_all(text)) << pattern << " on \"" << subject << "\"";
    }
  }
}

TEST(BoundaryRewrite, UsesOneSidedLookAroundsWhereTheNeighbourIsKnown) {
  const std::string word = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
  EXPECT_EQ(translate_pattern("\\bab\\b"), "(?<!" + word + ")ab(?!" + word + ")");
  EXPECT_EQ(translate_pattern("\\b!\\b"), "(?<=" + word + ")!(?=" + word + ")");
  const std::string general = "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
  EXPECT_EQ(translate_pattern("\\b.\\b"), general + "." + general);
  EXPECT_EQ(translate_pattern("(a|!)\\b"), "(a|!)" + general);
}

}  // namespace
}  // namespace velt::text
