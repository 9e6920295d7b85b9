// Emotional appraisal: valence and arousal of user messages.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cognition/emotional/appraisal.h"
#include "cognition/emotional/emotion_patterns.h"
#include "cognition/emotional/letter_case.h"
#include "cognition/emotional/same_line_pair.h"
#include "text/regex.h"

namespace velt::cognition {
namespace {

struct AppraisalCase {
  std::string text;
  double arousal;  // written as the sum of the contributions, in the order they are made
  Valence valence;
};

TEST(AppraiseEmotion, DocumentedMessages) {
  const AppraisalCase cases[] = {
      {"", 0.0, Valence::Neutral},
      // A negation anywhere silences frustration and distress.
      {"I'm not frustrated, just curious.", 0.0, Valence::Neutral},
      {"I'm not angry but this is broken", 0.0, Valence::Neutral},
      {"I was not really very confused", 0.0, Valence::Neutral},  // two words in between
      {"not at all feeling frustrated", 0.3, Valence::Negative},  // three words: no negation
      // Positive patterns ignore negation.
      {"That is not amazing", 0.3, Valence::Positive},
      {"Thanks, that works great!", 0.05 + 0.1, Valence::Positive},
      // 0.2 for three '!', 0.1 for 10 capitals among 26 letters, frustration,
      // distress ('Nothing works'), 'works' is positive, 0.05 for '!!!'.
      {"This is TERRIBLE!!! Nothing works.", 0.2 + 0.1 + 0.3 + 0.15 + 0.1 + 0.05, Valence::Negative},
      // 7 capitals among 21 letters.
      {"AMAZING, it finally works!", 0.05 + 0.1 + 0.3 + 0.1, Valence::Positive},
      {"Spent hours on this and still can't", 0.15, Valence::Negative},
      // '.' does not cross a line feed.
      {"Spent hours on this\nand still can't", 0.0, Valence::Neutral},
      {"OK!!", 0.05 * 2, Valence::Neutral},  // fewer than 8 letters: no capitals rule
      {"finally fixed this awful mess", 0.0 + 0.3 + 0.3, Valence::Neutral},
      // The typographic apostrophe does not make a negator.
      {"This isn\u2019t terrible", 0.3, Valence::Negative},
      {"This isn't terrible", 0.0, Valence::Neutral},
      {"why? how? what?", 0.1, Valence::Neutral},
      {"Hmm...", 0.05, Valence::Neutral},
      {"PLEASE LOOK AT THIS", 0.2, Valence::Neutral},      // all capitals
      {"\u00dcBERALL GR\u00d6SSE", 0.2, Valence::Neutral},  // non-ASCII capitals count too
      // 21 capitals among 39 letters; the sum passes 1 and is clamped; 0.6 against 0.6.
      {"TERRIBLE AWFUL DISASTER!!! amazing, thanks... stuck???", 1.0, Valence::Neutral},
      // Invalid UTF-8 is repaired, not rejected.
      {"\xff\xfe terrible", 0.3, Valence::Negative},
  };
  for (const auto& c : cases) {
    const Appraisal appraisal = appraise_emotion(c.text);
    EXPECT_EQ(appraisal.arousal, c.arousal) << c.text;
    EXPECT_EQ(appraisal.valence, c.valence) << c.text;
  }
}

TEST(AppraiseEmotion, ExclamationMarksSetTheBaseAndCapAtThree) {
  const struct {
    std::string text;
    double arousal;
  } cases[] = {
      {"hello!", 0.05},
      {"hello! hello!", 2 * 0.05},
      {"hello! hello! hello!", 0.2},            // three apart: no '!!!' bonus
      {"hello! hello! hello! hello!", 0.2},     // capped
      {"hello!!!!", 0.2 + 0.05},                // a run of three also counts as '!!!'
  };
  for (const auto& c : cases) EXPECT_EQ(appraise_emotion(c.text).arousal, c.arousal) << c.text;
}

TEST(CountLetterCase, CountsAlphabeticAndUppercaseCharacters) {
  const struct {
    std::string text;
    std::size_t letters;
    std::size_t uppercase;
  } cases[] = {
      {"", 0, 0},
      {"Hello, World 42!", 10, 2},
      {"\u00c9t\u00e9 \u0394\u03b5\u03bb\u03c4\u03b1", 8, 2},  // É, Δ
      {"\u4e2d\u6587", 2, 0},                                      // letters without case
      {"\xf0\x9f\x91\x8d \t", 0, 0},                              // emoji and white space
  };
  for (const auto& c : cases) {
    const LetterCase counts = count_letter_case(c.text);
    EXPECT_EQ(counts.letters, c.letters) << c.text;
    EXPECT_EQ(counts.uppercase, c.uppercase) << c.text;
  }
}

// The two-part distress patterns are searched line by line; the result must be
// the one the whole pattern gives.
TEST(SameLinePair, AgreesWithTheWholePattern) {
  const std::string_view tokens[] = {
      "hours", "hour", "HOURS", "days", "day", "all day", "all", "night", "all night", "so long", "too long",
      "long", "ages", "forever", "nothing", "Nothing", "no luck", "no", "luck", "can't", "cant", "can",
      "won't", "doesn't", "don't", "dont", "not", "not work", "work", "works", "worked", "help", "fix",
      "solve", "progress", "xnot", "notwork", "nothingness", "hoursx", "t", "s",
  };
  const std::string_view separators[] = {" ", " ", " ", "\n", ", ", "'", "-", "_", "", "\u2019", "\u00e9",
                                         "\u00a0", "\t", "!"};
  std::mt19937 random(20240611);
  for (const std::string_view pattern : {DISTRESS[1], DISTRESS[2]}) {
    const text::Regex whole(pattern);
    const SameLinePair pair(pattern);
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
      std::string message;
      const int length = 1 + static_cast<int>(random() % 12);
      for (int t = 0; t < length; ++t) {
        message += tokens[random() % std::size(tokens)];
        message += separators[random() % std::size(separators)];
      }
      const text::Utf8Text text(message);
      const bool expected = whole.is_match(text);
      matched += expected ? 1 : 0;
      ASSERT_EQ(pair.is_match(text), expected) << pattern << "\n" << message;
    }
    // Both outcomes were exercised plentifully.
    EXPECT_GT(matched, 2000) << pattern;
    EXPECT_LT(matched, 18000) << pattern;
  }
}

TEST(SameLinePair, LongLinesOfFirstParts) {
  std::string nots;
  for (int i = 0; i < 20000; ++i) nots += "not ";
  std::string all_days;
  for (int i = 0; i < 20000; ++i) all_days += "all day ";
  const struct {
    std::string text;
    std::string_view pattern;
    bool matches;
  } cases[] = {
      {nots, DISTRESS[2], false},
      {nots + "work", DISTRESS[2], true},
      {nots + "\nwork", DISTRESS[2], false},  // the second part on the next line
      {"work\n" + nots, DISTRESS[2], false},  // or before the first
      {all_days, DISTRESS[1], false},
      {all_days + "nothing", DISTRESS[1], true},
      {all_days + "\n" + all_days + "\n" + "hours and no luck", DISTRESS[1], true},
  };
  for (const auto& c : cases) {
    const SameLinePair pair(c.pattern);
    EXPECT_EQ(pair.is_match(text::Utf8Text(c.text)), c.matches) << c.text.substr(c.text.size() - 20);
  }
  // The appraisal reads such a line as the documented rules say: 'not work'
  // on one line is distress, unless negated; here 'not' negates nothing.
  EXPECT_EQ(appraise_emotion(nots + "work").valence, Valence::Negative);
}

}  // namespace
}  // namespace velt::cognition
