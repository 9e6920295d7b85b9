// The required literals of every word pattern, and the one pass that looks
// for them at word starts of the case-folded text.
#include "cognition/pattern_screen.h"

#include <array>
#include <string>
#include <vector>

namespace velt::cognition {
namespace {

using G = LiteralGroup;

struct RequiredLiteral {
  std::string_view text;  // lower case; a match of the pattern part holds it at a word start
  G group;
};

// Each group lists, for its pattern part, the fixed text at the start of every
// alternative (a shorter fixed prefix where the alternative goes on with an
// optional character: "can'?t" gives "can't" and "cant"). Every alternative
// begins with a letter right after \b (or, for the negated stem, after white
// space; for the acknowledgement, at the start of the text), so it begins
// where a word begins.
constexpr RequiredLiteral REQUIRED_LITERALS[] = {
    {"frustrat", G::Frustration}, {"angry", G::Frustration}, {"furious", G::Frustration},
    {"hate", G::Frustration}, {"terrible", G::Frustration}, {"awful", G::Frustration},
    {"worst", G::Frustration}, {"disaster", G::Frustration}, {"catastroph", G::Frustration},
    {"panic", G::Frustration}, {"terrif", G::Frustration},

    {"not", G::Negator}, {"isn", G::Negator}, {"wasn", G::Negator}, {"aren", G::Negator},
    {"weren", G::Negator}, {"haven", G::Negator}, {"hasn", G::Negator}, {"couldn", G::Negator},
    {"shouldn", G::Negator}, {"wouldn", G::Negator}, {"never", G::Negator},

    {"frustrat", G::NegatedStem}, {"angry", G::NegatedStem}, {"furious", G::NegatedStem},
    {"hate", G::NegatedStem}, {"terrible", G::NegatedStem}, {"awful", G::NegatedStem},
    {"worst", G::NegatedStem}, {"disaster", G::NegatedStem}, {"catastroph", G::NegatedStem},
    {"confus", G::NegatedStem}, {"stuck", G::NegatedStem}, {"struggl", G::NegatedStem},
    {"annoying", G::NegatedStem}, {"difficult", G::NegatedStem}, {"weird", G::NegatedStem},
    {"broken", G::NegatedStem}, {"fail", G::NegatedStem},

    {"confus", G::Struggle}, {"stuck", G::Struggle}, {"struggl", G::Struggle}, {"annoying", G::Struggle},
    {"difficult", G::Struggle}, {"weird", G::Struggle}, {"broken", G::Struggle}, {"fail", G::Struggle},
    {"stress", G::Struggle}, {"anxious", G::Struggle}, {"worried", G::Struggle}, {"concern", G::Struggle},
    {"nervous", G::Struggle}, {"overwhelm", G::Struggle}, {"upset", G::Struggle}, {"lost", G::Struggle},
    {"wrong", G::Struggle},

    {"hour", G::LongEffort}, {"day", G::LongEffort}, {"forever", G::LongEffort}, {"all day", G::LongEffort},
    {"all night", G::LongEffort}, {"so long", G::LongEffort}, {"too long", G::LongEffort},
    {"ages", G::LongEffort},

    {"nothing", G::EffortFailed}, {"no luck", G::EffortFailed}, {"can't", G::EffortFailed},
    {"cant", G::EffortFailed}, {"won't", G::EffortFailed}, {"wont", G::EffortFailed},
    {"doesn't", G::EffortFailed}, {"doesnt", G::EffortFailed}, {"don't", G::EffortFailed},
    {"dont", G::EffortFailed}, {"not work", G::EffortFailed},

    {"nothing", G::Failure}, {"no luck", G::Failure}, {"can't", G::Failure}, {"cant", G::Failure},
    {"won't", G::Failure}, {"wont", G::Failure}, {"doesn't", G::Failure}, {"doesnt", G::Failure},
    {"don't", G::Failure}, {"dont", G::Failure}, {"not", G::Failure},

    {"work", G::FailedAction}, {"help", G::FailedAction}, {"fix", G::FailedAction},
    {"solve", G::FailedAction}, {"progress", G::FailedAction},

    {"deadline", G::Pressure}, {"pressure", G::Pressure}, {"rush", G::Pressure}, {"hurry", G::Pressure},
    {"urgent", G::Pressure}, {"emergency", G::Pressure}, {"crisis", G::Pressure},

    {"amazing", G::Enthusiasm}, {"awesome", G::Enthusiasm}, {"perfect", G::Enthusiasm},
    {"excellent", G::Enthusiasm}, {"brilliant", G::Enthusiasm}, {"fantastic", G::Enthusiasm},
    {"incredible", G::Enthusiasm},

    {"finally", G::Breakthrough}, {"eureka", G::Breakthrough}, {"figured it out", G::Breakthrough},
    {"nailed it", G::Breakthrough}, {"breakthrough", G::Breakthrough},

    {"good", G::Approval}, {"great", G::Approval}, {"nice", G::Approval}, {"helpful", G::Approval},
    {"works", G::Approval}, {"working", G::Approval}, {"better", G::Approval}, {"improved", G::Approval},
    {"solved", G::Approval},

    {"thanks", G::Gratitude}, {"thank you", G::Gratitude}, {"appreciate", G::Gratitude},

    {"error", G::ErrorWord}, {"crash", G::ErrorWord}, {"bug", G::ErrorWord}, {"fail", G::ErrorWord},
    {"broke", G::ErrorWord}, {"broken", G::ErrorWord}, {"block", G::ErrorWord},

    {"urgent", G::Deadline}, {"asap", G::Deadline}, {"deadline", G::Deadline}, {"immediately", G::Deadline},

    {"actually", G::CorrectingWord}, {"wait", G::CorrectingWord}, {"no i meant", G::CorrectingWord},
    {"that's wrong", G::CorrectingWord}, {"thats wrong", G::CorrectingWord},

    {"help!", G::HelpCall}, {"please fix", G::HelpCall}, {"fix now", G::HelpCall}, {"need help", G::HelpCall},

    {"ok", G::Acknowledgement}, {"okay", G::Acknowledgement}, {"yes", G::Acknowledgement},
    {"yep", G::Acknowledgement}, {"yeah", G::Acknowledgement}, {"sure", G::Acknowledgement},
    {"thanks", G::Acknowledgement}, {"thank you", G::Acknowledgement}, {"got it", G::Acknowledgement},
    {"understood", G::Acknowledgement}, {"right", G::Acknowledgement}, {"alright", G::Acknowledgement},
    {"cool", G::Acknowledgement}, {"nice", G::Acknowledgement}, {"great", G::Acknowledgement},
    {"good", G::Acknowledgement}, {"fine", G::Acknowledgement}, {"perfect", G::Acknowledgement},
    {"exactly", G::Acknowledgement}, {"correct", G::Acknowledgement}, {"agreed", G::Acknowledgement},
    {"noted", G::Acknowledgement}, {"i see", G::Acknowledgement},
};

constexpr bool literals_start_with_a_letter() {
  for (const RequiredLiteral& literal : REQUIRED_LITERALS)
    if (literal.text.empty() || literal.text[0] < 'a' || literal.text[0] > 'z') return false;
  return true;
}
static_assert(literals_start_with_a_letter(), "literals are looked up by their first letter");

// Every literal's second character is a letter or a space.
constexpr std::size_t SECOND_CHARACTERS = 27;

constexpr int second_slot(unsigned char lower) noexcept {
  if (static_cast<unsigned char>(lower - 'a') < 26) return lower - 'a';
  return lower == ' ' ? 26 : -1;
}

constexpr bool literals_have_two_characters() {
  for (const RequiredLiteral& literal : REQUIRED_LITERALS)
    if (literal.text.size() < 2 || second_slot(static_cast<unsigned char>(literal.text[1])) < 0) return false;
  return true;
}
static_assert(literals_have_two_characters(), "literals are looked up by their first two characters");

// Literals by their first two characters, each with every group it serves (a
// literal shared by several groups is compared once).
struct Candidate {
  std::string_view text;
  std::uint32_t groups;
};

class LiteralIndex {
 public:
  LiteralIndex() {
    for (const RequiredLiteral& literal : REQUIRED_LITERALS) {
      std::vector<Candidate>& bucket =
          buckets_[slot(static_cast<unsigned char>(literal.text[0]), static_cast<unsigned char>(literal.text[1]))];
      const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(literal.group);
      bool merged = false;
      for (Candidate& candidate : bucket) {
        if (candidate.text == literal.text) {
          candidate.groups |= bit;
          merged = true;
        }
      }
      if (!merged) bucket.push_back({literal.text, bit});
    }
  }
  // `first` is a lower-case letter, `second` any lower-cased byte.
  const std::vector<Candidate>* starting_with(unsigned char first, unsigned char second) const {
    if (second_slot(second) < 0) return nullptr;
    return &buckets_[slot(first, second)];
  }

 private:
  static std::size_t slot(unsigned char first, unsigned char second) {
    return static_cast<std::size_t>(first - 'a') * SECOND_CHARACTERS + static_cast<std::size_t>(second_slot(second));
  }
  std::array<std::vector<Candidate>, 26 * SECOND_CHARACTERS> buckets_;
};

const LiteralIndex& literal_index() {
  static const LiteralIndex index;
  return index;
}

// Per byte: the ASCII lower case (other bytes unchanged) and whether it is one
// of the system's ASCII word characters (letters, digits, underscore).
struct ByteClass {
  std::array<unsigned char, 256> lower{};
  std::array<bool, 256> word{};
};

constexpr ByteClass byte_classes() {
  ByteClass classes;
  for (unsigned c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    classes.lower[c] = static_cast<unsigned char>(upper ? c + ('a' - 'A') : c);
    classes.word[c] = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  return classes;
}
constexpr ByteClass BYTES = byte_classes();

bool holds_at(std::string_view s, std::size_t pos, std::string_view literal) noexcept {
  if (s.size() - pos < literal.size()) return false;
  for (std::size_t k = 2; k < literal.size(); ++k)
    if (BYTES.lower[static_cast<unsigned char>(s[pos + k])] != static_cast<unsigned char>(literal[k])) return false;
  return true;
}

}  // namespace

// A position is a possible word start unless an ASCII word character comes
// right before it; after a non-ASCII character it is taken as one, which can
// only let a pattern run that then finds nothing.
void PatternScreen::find_literals(std::string_view s) {
  const LiteralIndex& index = literal_index();
  bool after_word = false;
  for (std::size_t pos = 0; pos + 1 < s.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    const unsigned char first = BYTES.lower[byte];
    if (!after_word && static_cast<unsigned char>(first - 'a') < 26) {
      if (const auto* bucket = index.starting_with(first, BYTES.lower[static_cast<unsigned char>(s[pos + 1])])) {
        for (const Candidate& candidate : *bucket) {
          const std::uint32_t unseen = candidate.groups & ~groups_;
          if (unseen == 0 || !holds_at(s, pos, candidate.text)) continue;
          groups_ |= unseen;
          for (unsigned g = 0; g < first_positions_.size(); ++g)
            if ((unseen >> g) & 1U) first_positions_[g] = static_cast<std::uint32_t>(pos);
        }
      }
    }
    after_word = BYTES.word[byte];
  }
}

namespace {

constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";
constexpr std::string_view LONG_S = "\xC5\xBF";

}  // namespace

char ascii_letter_folded_from(char32_t c) noexcept {
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return 0;
}

PatternScreen PatternScreen::of(std::string_view s) {
  PatternScreen screen(0);
  if (s.find(KELVIN_SIGN) == std::string_view::npos && s.find(LONG_S) == std::string_view::npos &&
      s.size() <= MAX_POSITION) {
    screen.find_literals(s);
    return screen;
  }
  // Rare: letters that match an ASCII letter case-insensitively are written
  // as that letter, so that the literals are found through them too; the
  // positions found then are those of the folded copy, so searches start at 0.
  std::string folded;
  folded.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    if (s.substr(pos, KELVIN_SIGN.size()) == KELVIN_SIGN) {
      folded.push_back('k');
      pos += KELVIN_SIGN.size();
    } else if (s.substr(pos, LONG_S.size()) == LONG_S) {
      folded.push_back('s');
      pos += LONG_S.size();
    } else {
      folded.push_back(s[pos++]);
    }
  }
  screen.find_literals(folded);
  screen.first_positions_.fill(0);
  return screen;
}

}  // namespace velt::cognition
