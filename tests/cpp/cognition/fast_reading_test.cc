// The fast reading (patterns screened by their required literals, words split
// by a table) against the reference reading (every pattern through the regex
// engine): every perception reading must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cognition/detector/detector.h"
#include "cognition/emotional/appraisal.h"
#include "cognition/pattern_screen.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/message_reading.h"
#include "text/regex.h"
#include "text/utf8.h"
#include "perception_messages.h"
#include "perception_support.h"

namespace velt::cognition {
namespace {

using Path = ReadingPath;

std::string printable(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Every reading of one text by both paths; returns the first difference, or "".
std::string first_difference(const std::string& text) {
  const auto fast_keywords = extract_keywords(text, Path::Fast);
  if (fast_keywords != extract_keywords(text, Path::Reference)) return "keywords";
  // The ten smallest of the documented keyword set, built step by step.
  const auto set = collect_keywords(text, MIN_KEYWORD_LENGTH);
  std::vector<std::string> documented(set.begin(), set.end());
  std::sort(documented.begin(), documented.end());
  if (documented.size() > MAX_KEYWORDS) documented.resize(MAX_KEYWORDS);
  if (fast_keywords != documented) return "keywords against the documented collection";
  if (topic_cluster_of(fast_keywords) != topic_cluster_of(documented)) return "cluster";
  if (appraise_emotion(text, Path::Fast) != appraise_emotion(text, Path::Reference)) return "appraisal";
  if (classify_text(text, Path::Fast) != classify_text(text, Path::Reference)) return "gate class";
  if (detect_response_strategy(text, Path::Fast) != detect_response_strategy(text, Path::Reference))
    return "strategy";
  const auto fast = session::read_message(text, Path::Fast);
  const auto reference = session::read_message(text, Path::Reference);
  if (fast.appraisal != reference.appraisal || fast.keywords != reference.keywords ||
      fast.gate_text_result != reference.gate_text_result ||
      fast.recalls_earlier_context != reference.recalls_earlier_context)
    return "message reading";
  return "";
}

TEST(FastReading, AgreesWithTheReferenceOnGeneratedMessages) {
  testing::MessageGenerator generator(20261212);
  std::size_t screened_out = 0;
  for (int n = 0; n < 4000; ++n) {
    const std::string message = generator.message();
    const std::string difference = first_difference(message);
    ASSERT_EQ(difference, "") << "message " << n << ": \"" << printable(message) << "\"";
    if (!PatternScreen::of(text::Utf8Text(message).view()).may_match(LiteralGroup::Frustration)) ++screened_out;
  }
  // The screen must actually skip patterns, or the comparison proves nothing about it.
  EXPECT_GT(screened_out, 1000u);
}

TEST(FastReading, AgreesOnHandPickedEdges) {
  const std::string cases[] = {
      "", " ", "ok", "  ok  ", "OK THANKS", "Thank you.!", "\xF0\x9F\x91\x8D", "12", "7.", "#1", "help!",
      "need help with this", "I am debugging it", "that blockchain thing", "thats wrong",
      // Letters that match k and s case-insensitively.
      "\xE2\x84\xAA" "eep trying", "\xC5\xBF" "tuck again", "I'm \xC5\xBF" "tuck", "thanks", "than\xE2\x84\xAA" "s",
      "dea\xE2\x84\xAA", "this is a di\xC5\xBF" "a\xC5\xBF" "ter", "not \xC5\xBF" "tuck",
      // A negator with the typographic apostrophe, a word start after a non-ASCII letter.
      "I don\xE2\x80\x99t know, nothing works", "\xC3\xA9" "fail", "caf\xC3\xA9 broken", "\xC2\xA0" "stuck",
      "Spent hours on this and still can't", "Spent hours on this\nand still can't",
      "1. Install it\n2. Then run it\n3. Finally check", "## a\n## b\n## c\n", "| a |\n| b |\n| c |\n| d |",
      "```\ncode\n```", "```unclosed", "a.b)c#d", "x86_64 node.js it's **ML**",
      "The API and the DB are down.", "Get the file, set the path, run it",
  };
  for (const std::string& text : cases) EXPECT_EQ(first_difference(text), "") << printable(text);
}

// The screen folds to ASCII exactly the characters that case-insensitive
// matching takes for an ASCII letter; any other would let a pattern be skipped
// that can match.
TEST(PatternScreen, FoldsExactlyTheLettersTheRegexEngineFolds) {
  const text::Regex any_ascii_letter("(?i)[a-z]");
  std::size_t folded = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    text::append_code_point(encoded, c);
    const text::Utf8Text text = text::Utf8Text::trusted(encoded);
    const char letter = ascii_letter_folded_from(c);
    ASSERT_EQ(any_ascii_letter.is_match(text), letter != 0) << std::hex << static_cast<unsigned>(c);
    if (letter == 0) continue;
    ++folded;
    const text::Regex same_letter(std::string("(?i)") + letter);
    EXPECT_TRUE(same_letter.is_match(text)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(folded, 2u);  // the Kelvin sign and the long s
}

TEST(PatternScreen, FindsLiteralsOnlyAtWordStarts) {
  const struct {
    const char* text;
    LiteralGroup group;
    bool may_match;
  } cases[] = {
      {"the build is failing", LiteralGroup::ErrorWord, true},
      {"I am debugging it", LiteralGroup::ErrorWord, false},
      {"DEADLINE today", LiteralGroup::Deadline, true},
      {"x_deadline", LiteralGroup::Deadline, false},
      {"\xC3\xA9" "deadline", LiteralGroup::Deadline, true},  // after a non-ASCII letter: left to the engine
      {"\xC5\xBF" "tuck", LiteralGroup::Struggle, true},
      {"everyday pages", LiteralGroup::LongEffort, false},
      {"thanks", LiteralGroup::Acknowledgement, true},
      {"", LiteralGroup::Frustration, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PatternScreen::of(c.text).may_match(c.group), c.may_match) << printable(c.text);
  EXPECT_TRUE(PatternScreen::everything().may_match(LiteralGroup::Frustration));
}

}  // namespace
}  // namespace velt::cognition
