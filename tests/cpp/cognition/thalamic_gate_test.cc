// Thalamic gate: routine, novel and urgent messages, and urgency carried over.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "cognition/thalamic_gate/thalamic_gate.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "perception_support.h"

namespace velt::cognition {
namespace {

constexpr GateResult ROUTINE{GateClass::Routine, 0.95};
constexpr GateResult NOVEL{GateClass::Novel, 0.5};
constexpr GateResult URGENT{GateClass::Urgent, 0.7};
constexpr GateResult AROUSED{GateClass::Urgent, 0.85};
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::string with_code_point(std::string prefix, char32_t c) {
  text::append_code_point(prefix, c);
  return prefix;
}

struct GateCase {
  std::string text;
  double arousal;
  std::optional<GateResult> previous;
  GateResult expected;
};

TEST(ClassifyMessage, DocumentedMessages) {
  const std::optional<GateResult> none;
  const GateCase cases[] = {
      // Short acknowledgements, emoji and small numbers.
      {"ok", 0.0, none, ROUTINE},
      {"Okay.", 0.0, none, ROUTINE},
      {"thanks!", 0.0, none, ROUTINE},
      {"Thank you.!", 0.0, none, ROUTINE},
      {"I see", 0.0, none, ROUTINE},
      {"\xf0\x9f\x91\x8d", 0.0, none, ROUTINE},                      // thumbs up
      {"\xf0\x9f\x91\x8d \xf0\x9f\x91\x8d", 0.0, none, ROUTINE},    // three characters
      {"12", 0.0, none, ROUTINE},
      {"7.", 0.0, none, ROUTINE},
      {"123", 0.0, none, ROUTINE},  // digits have the Emoji property
      {"#1", 0.0, none, ROUTINE},   // so has the number sign
      {"  ok  ", 0.0, none, ROUTINE},
      {"\u3000ok\u00a0\n", 0.0, none, ROUTINE},  // trimmed by White_Space, not only ASCII
      {"OK", 0.0, none, ROUTINE},                 // fewer than 8 letters: no shouting
      // Ordinary messages.
      {"ok!!", 0.0, none, NOVEL},
      {"ok.!.", 0.0, none, NOVEL},
      {"thanks a lot", 0.0, none, NOVEL},
      {"perfect, thanks", 0.0, none, NOVEL},
      {"12345", 0.0, none, NOVEL},
      {"\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d", 0.0, none, NOVEL},  // five
      {"\xe2\x9d\xa4\xef\xb8\x8f", 0.0, none, NOVEL},                          // heart + U+FE0F
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x92\xbb", 0.0, none, NOVEL},    // man, ZWJ, laptop
      {"ok ok ok ok ok ok ok.", 0.0, none, NOVEL},                              // 21 bytes
      {"", 0.0, none, NOVEL},
      {" \t\n ", 0.0, none, NOVEL},
      {"I am debugging it", 0.0, none, NOVEL},  // 'bug' inside a word
      {"help!", 0.0, none, NOVEL},              // no word character after '!'
      // Urgent words, corrections and shouting.
      {"OK THANKS", 0.0, none, URGENT},
      {"The build is failing", 0.0, none, URGENT},
      {"that blockchain thing", 0.0, none, URGENT},
      {"Actually, I meant the other file", 0.0, none, URGENT},
      {"thats wrong", 0.0, none, URGENT},
      {"need help with this", 0.0, none, URGENT},
      {"help!me", 0.0, none, URGENT},
      {"ok, wait", 0.0, none, URGENT},  // urgency wins over an acknowledgement
      {"deadline", 0.0, none, URGENT},
      // High arousal needs no text.
      {"ok", 0.6, none, AROUSED},
      {"The build is failing", 0.6, none, AROUSED},
      {"ok", 0.59, none, ROUTINE},
      // Carry-over from a previous urgent message.
      {"ok", 0.4, URGENT, URGENT},
      {"ok", 0.39, URGENT, ROUTINE},
      {"hello there", 0.5, AROUSED, URGENT},
      {"ok", 0.5, NOVEL, ROUTINE},
      {"ok", 0.5, ROUTINE, ROUTINE},
      {"ok", 0.7, URGENT, AROUSED},  // already urgent: keeps 0.85
      // A NaN arousal escalates nothing and carries nothing over.
      {"ok", NaN, URGENT, ROUTINE},
      {"hello there", NaN, AROUSED, NOVEL},
  };
  for (const auto& c : cases) {
    const GateInput input{c.text, c.arousal, c.previous};
    EXPECT_EQ(classify_message(input), c.expected) << c.text << " at " << c.arousal;
    // Reading the text once and the arousal separately gives the same result.
    const GateResult split = amplify_carry_over(classify_base(classify_text(c.text), c.arousal), c.arousal, c.previous);
    EXPECT_EQ(split, c.expected) << c.text << " at " << c.arousal;
  }
}

TEST(ClassifyBase, IgnoresThePreviousResult) {
  EXPECT_EQ(classify_base(GateInput{"ok", 0.4, URGENT}), ROUTINE);
  EXPECT_EQ(classify_message(GateInput{"ok", 0.4, URGENT}), URGENT);
}

// The emoji pattern's character class must agree with the Unicode Emoji
// property: digits, '#' and '*' are in it; the joiner and the variation
// selectors are not.
TEST(ClassifyMessage, EmojiPatternFollowsTheEmojiProperty) {
  const struct {
    char32_t code_point;
    bool emoji;
  } cases[] = {
      {U'0', true},     {U'9', true},     {U'#', true},      {U'*', true},     {0x1F44D, true},
      {0x00A9, true},   {0x2764, true},   {0x1F600, true},   {0x200D, false},  {0xFE0F, false},
      {0xFE0E, false},  {U'a', false},    {U'!', false},     {0x00E9, false},  {0x20E3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_emoji(c.code_point), c.emoji) << std::hex << static_cast<unsigned>(c.code_point);
    // '#' keeps the message away from the number pattern; two characters in all.
    const std::string message = with_code_point("#", c.code_point);
    const GateResult expected = c.emoji ? ROUTINE : NOVEL;
    EXPECT_EQ(classify_message(GateInput{message, 0.0, std::nullopt}), expected)
        << std::hex << static_cast<unsigned>(c.code_point);
  }
}

TEST(ClassifyMessage, InvalidUtf8IsRepairedNotRejected) {
  EXPECT_EQ(classify_message(GateInput{"\xff crash", 0.0, std::nullopt}), URGENT);
  EXPECT_EQ(classify_message(GateInput{"\xff", 0.0, std::nullopt}), NOVEL);
}

}  // namespace
}  // namespace velt::cognition
