// Which perception patterns can match a text at all. Every word pattern needs
// one of a few literal words at a word start; one pass over the text finds
// which of those literal groups occur, and a pattern whose groups are absent
// is skipped without running the regex engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace velt::cognition {

// A group of literals, one of which every match of a pattern (or of one part of
// it) contains, starting at a word start. Named after the pattern part they serve.
enum class LiteralGroup : std::uint8_t {
  Frustration,         // FRUSTRATION
  Negator,             // NEGATION, first part
  NegatedStem,         // NEGATION, last part
  Struggle,            // DISTRESS 1
  LongEffort,          // DISTRESS 2, first part
  EffortFailed,        // DISTRESS 2, second part
  Failure,             // DISTRESS 3, first part
  FailedAction,        // DISTRESS 3, second part
  Pressure,            // DISTRESS 4
  Enthusiasm,          // STRONG_POSITIVE 1
  Breakthrough,        // STRONG_POSITIVE 2
  Approval,            // POSITIVE 1
  Gratitude,           // POSITIVE 2
  ErrorWord,           // URGENT_PATTERNS 1
  Deadline,            // URGENT_PATTERNS 2
  CorrectingWord,      // URGENT_PATTERNS 3
  HelpCall,            // URGENT_PATTERNS 4
  Acknowledgement,     // ROUTINE_PATTERNS 1
  Count,
};

class PatternScreen {
 public:
  // The one pass over valid UTF-8.
  static PatternScreen of(std::string_view valid_utf8);
  // Lets every pattern run: the reference reading, in which the regex engine decides alone.
  static constexpr PatternScreen everything() noexcept { return PatternScreen(~std::uint32_t{0}); }

  // False only when no match of a pattern needing `group` can exist in the text.
  bool may_match(LiteralGroup group) const noexcept { return (groups_ >> static_cast<unsigned>(group)) & 1U; }

  // No match of a pattern that begins with a literal of `group` starts before
  // this byte offset (0 when unknown), so its search may start there.
  std::size_t first_position(LiteralGroup group) const noexcept {
    return may_match(group) ? first_positions_[static_cast<unsigned>(group)] : 0;
  }

 private:
  static constexpr std::size_t MAX_POSITION = std::numeric_limits<std::uint32_t>::max();
  constexpr explicit PatternScreen(std::uint32_t groups) noexcept : groups_(groups) {}
  void find_literals(std::string_view text);

  std::uint32_t groups_;
  std::array<std::uint32_t, static_cast<unsigned>(LiteralGroup::Count)> first_positions_{};
};

static_assert(static_cast<unsigned>(LiteralGroup::Count) <= 32, "one bit per group");

// The non-ASCII characters that case-insensitive matching treats as an ASCII
// letter (the Kelvin sign is k, the long s is s): the lower-case letter, or 0.
char ascii_letter_folded_from(char32_t c) noexcept;

}  // namespace velt::cognition
