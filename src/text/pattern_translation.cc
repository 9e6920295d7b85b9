// Pattern translation: a small parser that finds each \b's neighbours, then a
// rewrite that emits the system's classes in place of PCRE2's.
#include "text/pattern_translation.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velt::text {
namespace {

// Bare class members without brackets, so they can be spliced into a pattern's own class or
// wrapped in a new one.
constexpr std::string_view WORD_ITEMS = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
// The White_Space property (stable since Unicode 6.3).
constexpr std::string_view SPACE_ITEMS = "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

[[noreturn]] void invalid() { throw std::logic_error("valid regex"); }

// What one consumed character may be: a bit set.
enum : std::uint8_t { WORD = 1, NON_WORD = 2, ANY = WORD | NON_WORD };

// What the first (or last) character consumed by a piece of pattern may be,
// and whether the piece may consume nothing.
struct Edge {
  // kinds 0 means no character is known to be consumed; may_be_empty starts true until a piece is
  // shown to consume something.
  std::uint8_t kinds = 0;
  bool may_be_empty = true;
};

// Only ASCII is judged here; non-ASCII characters are treated as ANY by the callers.
std::uint8_t kind_of_ascii(char c) {
  const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return word ? WORD : NON_WORD;
}

// How a \b is rewritten, decided from its neighbours.
enum class Boundary { General, BeforeWord, BeforeNonWord, AfterWord, AfterNonWord };

// Edge scans skip zero_width atoms; min 0 (from ?, * or {0...}) means the atom may consume
// nothing, so the scan looks past it.
struct Atom {
  Edge first;  // for a single character, first == last
  Edge last;
  bool zero_width = false;
  std::size_t min = 1;
};

// Recursive-descent parse of the pattern that records, for every \b outside a
// class, how it may be simplified. Only what the analysis needs is modelled.
class Analyzer {
 public:
  explicit Analyzer(std::string_view p) : p_(p) {}

  // A stray ')' ends parsing early and leaves pos_ short of the end, which is rejected. The
  // boundaries come out in pattern order, the order translate_pattern consumes them.
  std::vector<Boundary> run() {
    parse_alternation();
    if (pos_ != p_.size()) invalid();
    return boundaries_;
  }

 private:
  // Returns the edges of a whole alternation (union over its branches).
  std::pair<Edge, Edge> parse_alternation() {
    // Starting from false and OR-ing each branch: the alternation may be empty as soon as one
    // branch may.
    Edge first{0, false}, last{0, false};
    while (true) {
      auto [f, l] = parse_sequence();
      first.kinds |= f.kinds;
      first.may_be_empty |= f.may_be_empty;
      last.kinds |= l.kinds;
      last.may_be_empty |= l.may_be_empty;
      if (pos_ < p_.size() && p_[pos_] == '|') {
        ++pos_;
        continue;
      }
      return {first, last};
    }
  }

  // Each \b is decided only after its whole sequence is parsed, since the atoms after it are not
  // known when it is met.
  std::pair<Edge, Edge> parse_sequence() {
    std::vector<Atom> atoms;
    std::vector<std::pair<std::size_t, std::size_t>> pending;  // (boundary slot, atom index it precedes)
    while (pos_ < p_.size() && p_[pos_] != '|' && p_[pos_] != ')') {
      if (p_[pos_] == '\\' && pos_ + 1 < p_.size() && p_[pos_ + 1] == 'b') {
        pos_ += 2;
        pending.emplace_back(boundaries_.size(), atoms.size());
        boundaries_.push_back(Boundary::General);
        // The \b itself is a zero-width placeholder atom, skipped by the edge scans of other
        // boundaries.
        atoms.push_back(Atom{{0, true}, {0, true}, true, 0});
        continue;
      }
      Atom atom = parse_atom();
      parse_quantifier(atom);
      atoms.push_back(atom);
    }
    // decide looks only inside this sequence: a \b at a group's edge sees nothing beyond the
    // group, so that side gives no verdict.
    for (const auto& [slot, index] : pending) boundaries_[slot] = decide(atoms, index);
    return {edge_forward(atoms, 0), edge_backward(atoms, atoms.size())};
  }

  // Collects the kinds of atoms until one must consume a character. Example: "a?b" gives WORD, not
  // empty, because 'a' may be skipped and 'b' must match.
  static Edge edge_forward(const std::vector<Atom>& atoms, std::size_t from) {
    Edge edge;
    for (std::size_t i = from; i < atoms.size(); ++i) {
      if (atoms[i].zero_width) continue;
      edge.kinds |= atoms[i].first.kinds;
      if (atoms[i].min > 0 && !atoms[i].first.may_be_empty) {
        edge.may_be_empty = false;
        return edge;
      }
    }
    return edge;
  }

  static Edge edge_backward(const std::vector<Atom>& atoms, std::size_t before) {
    Edge edge;
    for (std::size_t i = before; i-- > 0;) {
      if (atoms[i].zero_width) continue;
      edge.kinds |= atoms[i].last.kinds;
      if (atoms[i].min > 0 && !atoms[i].last.may_be_empty) {
        edge.may_be_empty = false;
        return edge;
      }
    }
    return edge;
  }

  // The following side is tried first. Example: "\bfoo" has a word character next, so it becomes
  // BeforeWord: a boundary there only needs the previous character not to be a word character.
  static Boundary decide(const std::vector<Atom>& atoms, std::size_t index) {
    const Edge next = edge_forward(atoms, index + 1);
    if (!next.may_be_empty && next.kinds == WORD) return Boundary::BeforeWord;
    if (!next.may_be_empty && next.kinds == NON_WORD) return Boundary::BeforeNonWord;
    const Edge prev = edge_backward(atoms, index);
    if (!prev.may_be_empty && prev.kinds == WORD) return Boundary::AfterWord;
    if (!prev.may_be_empty && prev.kinds == NON_WORD) return Boundary::AfterNonWord;
    return Boundary::General;
  }

  // A single character that must be consumed, with the same kinds at both edges.
  Atom single(std::uint8_t kinds) { return Atom{{kinds, false}, {kinds, false}, false, 1}; }
  Atom empty_item() { return Atom{{0, true}, {0, true}, true, 0}; }

  Atom parse_atom() {
    const char c = p_[pos_++];
    switch (c) {
      case '\\': return parse_escape();
      case '[': return parse_class();
      case '(': return parse_group();
      case '.': return single(ANY);
      case '^':
      // Anchors consume nothing and make no claim about neighbours.
      case '$': return empty_item();
      case '*':
      case '+':
      case '?':
      // A quantifier with nothing before it cannot be translated.
      case '{': invalid();
      default:
        // A non-ASCII literal could be a letter, mark or neither, so it makes no claim.
        if (static_cast<unsigned char>(c) >= 0x80) {
          // A literal non-ASCII character: skip its continuation bytes; it may be a mark.
          while (pos_ < p_.size() && (static_cast<unsigned char>(p_[pos_]) & 0xC0) == 0x80) ++pos_;
          return single(ANY);
        }
        return single(kind_of_ascii(c));
    }
  }

  Atom parse_escape() {
    if (pos_ >= p_.size()) invalid();
    const char e = p_[pos_++];
    switch (e) {
      // Under the system's word set, \d digits are word characters; \s white space never is.
      case 'd':
      case 'w': return single(WORD);
      case 's':
      case 'W': return single(NON_WORD);
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      // Zero-width assertions, like ^ and $.
      case 'G': return empty_item();
      case 'p':
      case 'P':
      case 'x':
        // Braced forms such as \p{..} or \x{..} are skipped up to '}'; unbraced \pL skips one
        // character and \xHH two.
        if (pos_ < p_.size() && p_[pos_] == '{') {
          while (pos_ < p_.size() && p_[pos_] != '}') ++pos_;
          if (pos_ >= p_.size()) invalid();
          ++pos_;
        } else {
          pos_ += (e == 'x') ? 2 : 1;
        }
        return single(ANY);
      default:
        // Other letter or digit escapes (\n, \t, back-references) make no claim.
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) return single(ANY);
        return single(kind_of_ascii(e));  // escaped punctuation stands for itself
    }
  }

  // A negated class starts as ANY, since any claim about its members is lost. The first flag lets
  // a ']' right after '[' or '[^' be a member.
  Atom parse_class() {
    std::uint8_t kinds = 0;
    if (pos_ < p_.size() && p_[pos_] == '^') {
      kinds = ANY;
      ++pos_;
    }
    bool first = true;
    while (pos_ < p_.size() && (p_[pos_] != ']' || first)) {
      first = false;
      const char c = p_[pos_++];
      if (c == '\\') {
        if (pos_ >= p_.size()) invalid();
        const char e = p_[pos_++];
        if (e == 'd' || e == 'w') kinds |= WORD;
        else if (e == 's' || e == 'W') kinds |= NON_WORD;
        else if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) kinds |= ANY;
        else kinds |= kind_of_ascii(e);
        if ((e == 'p' || e == 'P' || e == 'x') && pos_ < p_.size() && p_[pos_] == '{') {
          while (pos_ < p_.size() && p_[pos_] != '}') ++pos_;
          ++pos_;
        }
      } else if (c == '-' || static_cast<unsigned char>(c) >= 0x80) {
        // A range such as a-z adds ANY even when both ends are word characters.
        kinds |= ANY;  // ranges and non-ASCII members: no claim
      } else {
        kinds |= kind_of_ascii(c);
      }
    }
    if (pos_ >= p_.size()) invalid();
    ++pos_;  // ']'
    return single(kinds);
  }

  // Lookarounds are parsed in full, so their \b are recorded, but the group itself consumes
  // nothing.
  Atom parse_group() {
    bool zero_width = false;
    if (pos_ < p_.size() && p_[pos_] == '?') {
      ++pos_;
      if (p_.substr(pos_, 1) == ":") {
        ++pos_;
      } else if (p_.substr(pos_, 1) == "=" || p_.substr(pos_, 1) == "!") {
        ++pos_;
        zero_width = true;
      } else if (p_.substr(pos_, 2) == "<=" || p_.substr(pos_, 2) == "<!") {
        pos_ += 2;
        zero_width = true;
      } else {
        // An option setting such as (?i) or (?m), possibly with a group body (?i:...).
        while (pos_ < p_.size() && p_[pos_] != ')' && p_[pos_] != ':') ++pos_;
        if (pos_ >= p_.size()) invalid();
        if (p_[pos_++] == ')') return empty_item();
      }
    }
    auto [first, last] = parse_alternation();
    if (pos_ >= p_.size() || p_[pos_] != ')') invalid();
    ++pos_;
    if (zero_width) return empty_item();
    // A plain or capturing group takes its alternation's edges and must match once unless a
    // quantifier lowers min.
    return Atom{first, last, false, 1};
  }

  // ? and * set min 0; + keeps 1; {n...} sets min n, so {0,3} also allows the atom to be skipped.
  void parse_quantifier(Atom& atom) {
    if (pos_ >= p_.size()) return;
    const char q = p_[pos_];
    if (q == '?' || q == '*') {
      atom.min = 0;
      ++pos_;
    } else if (q == '+') {
      ++pos_;
    } else if (q == '{') {
      std::size_t end = pos_ + 1;
      std::size_t min = 0;
      bool digits = false;
      while (end < p_.size() && p_[end] >= '0' && p_[end] <= '9') {
        min = min * 10 + static_cast<std::size_t>(p_[end] - '0');
        ++end;
        digits = true;
      }
      if (!digits) return;  // a literal '{'
      while (end < p_.size() && p_[end] != '}') ++end;
      if (end >= p_.size()) invalid();
      pos_ = end + 1;
      atom.min = min;
    } else {
      return;
    }
    // A trailing ? or + changes how the quantifier matches, not its minimum.
    if (pos_ < p_.size() && (p_[pos_] == '?' || p_[pos_] == '+')) ++pos_;  // lazy or possessive
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  std::vector<Boundary> boundaries_;
};

std::string word_class() { return "[" + std::string(WORD_ITEMS) + "]"; }

// The general form: a word character behind and none ahead, or none behind and one ahead.
std::string boundary_text(Boundary kind) {
  const std::string w = word_class();
  switch (kind) {
    case Boundary::BeforeWord: return "(?<!" + w + ")";
    case Boundary::BeforeNonWord: return "(?<=" + w + ")";
    case Boundary::AfterWord: return "(?!" + w + ")";
    case Boundary::AfterNonWord: return "(?=" + w + ")";
    case Boundary::General: break;
  }
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

}  // namespace

std::string translate_pattern(std::string_view p, BoundaryRewrite rewrite) {
  std::vector<Boundary> boundaries = Analyzer(p).run();
  // The analysis still runs under General, so an untranslatable pattern throws either way.
  if (rewrite == BoundaryRewrite::General) boundaries.assign(boundaries.size(), Boundary::General);
  std::size_t next_boundary = 0;
  const std::string w = word_class();
  std::string out;
  out.reserve(p.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // This pass walks the raw text again and tracks classes the same way the analyzer does; \b
    // inside a class is copied unchanged and consumes no boundary entry.
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      if (in_class) {
        switch (e) {
          // Inside a class only bare members fit, so \w and \s splice in their member lists and \S
          // becomes a negated property.
          case 'w': out += WORD_ITEMS; break;
          case 's': out += SPACE_ITEMS; break;
          case 'S': out += "\\P{White_Space}"; break;
          case 'W': invalid();  // a negated union cannot join a class's members
          default: out += '\\'; out += e;
        }
        continue;
      }
      switch (e) {
        case 'w': out += w; break;
        case 'W': out += "[^" + std::string(WORD_ITEMS) + "]"; break;
        case 's': out += "[" + std::string(SPACE_ITEMS) + "]"; break;
        case 'S': out += "[^" + std::string(SPACE_ITEMS) + "]"; break;
        // at() checks that this pass meets the \b the analyzer recorded, in the same order.
        case 'b': out += boundary_text(boundaries.at(next_boundary++)); break;
        // Not a boundary: word characters on both sides, or on neither.
        case 'B': out += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))"; break;
        default: out += '\\'; out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // The first ']' after the opening one closes the class.
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

}  // namespace velt::text
