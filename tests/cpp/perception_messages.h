// Generated messages for comparing the fast perception reading with the
// reference one: every literal of every pattern, in any letter case, glued to
// word and non-word neighbours, between ASCII and Unicode separators, with
// non-ASCII letters, emoji, code fences, negations, layout marks and stray bytes.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velt::testing {

// Every literal the perception patterns spell out, with the variants their
// optional characters allow, and words that merely contain or start like them.
inline const std::vector<std::string_view>& pattern_words() {
  static const std::vector<std::string_view> words = {
      // frustration, negated stems, struggle
      "frustrated", "frustrating", "angry", "furious", "hate", "hated", "terrible", "awful", "worst", "disaster",
      "catastrophe", "catastrophic", "panic", "terrified", "terrific", "confused", "confusing", "stuck",
      "struggling", "annoying", "difficult", "weird", "broken", "fail", "failing", "failed", "stress", "anxious",
      "worried", "concern", "nervous", "overwhelmed", "upset", "lost", "wrong",
      // negators
      "not", "isn't", "isnt", "wasn't", "wasnt", "aren't", "arent", "weren't", "werent", "haven't", "havent",
      "hasn't", "hasnt", "couldn't", "couldnt", "shouldn't", "shouldnt", "wouldn't", "wouldnt", "never",
      // long effort, failure, failed action
      "hour", "hours", "day", "days", "forever", "all day", "all night", "so long", "too long", "ages",
      "nothing", "no luck", "can't", "cant", "won't", "wont", "doesn't", "doesnt", "don't", "dont", "not work",
      "not working", "work", "works", "working", "help", "fix", "fixed", "solve", "progress",
      // pressure, positive
      "deadline", "pressure", "rush", "hurry", "urgent", "emergency", "crisis", "amazing", "awesome", "perfect",
      "excellent", "brilliant", "fantastic", "incredible", "finally", "eureka", "figured it out", "nailed it",
      "breakthrough", "good", "great", "nice", "helpful", "better", "improved", "solved", "thanks", "thank you",
      "appreciate",
      // urgent and routine
      "error", "errors", "crash", "bug", "broke", "block", "blocked", "blockchain", "asap", "immediately",
      "actually", "wait", "no i meant", "that's wrong", "thats wrong", "help!", "please fix", "fix now",
      "need help", "ok", "okay", "yes", "yep", "yeah", "sure", "got it", "understood", "right", "alright", "cool",
      "fine", "exactly", "correct", "agreed", "noted", "i see",
      // sequencing, context words
      "first", "then", "next", "step", "step 2", "step3", "before", "earlier", "previous", "beforehand",
      // near misses: the literal inside a word, or cut short
      "debugging", "scan", "dont't", "nott", "workaround", "xfail", "fail_safe", "helpdesk", "thanksgiving",
      "that's", "thats", "no", "i", "al", "frustra", "catastrop", "terri", "okk", "yess",
      // stop words and short technical terms
      "the", "and", "this", "would", "between", "further", "ai", "ml", "k8s", "s3", "ec2", "db", "qa", "go",
      "x86_64", "it's", "node.js", "10x", "#1", "**ML**",
  };
  return words;
}

// Pieces that are not words of the patterns.
inline const std::vector<std::string_view>& other_pieces() {
  static const std::vector<std::string_view> pieces = {
      "redis", "cache", "deploy", "kubernetes", "Docker", "API", "config", "the cluster",
      "caf\xC3\xA9", "\xC3\x9C" "ber", "\xC4\xB0stanbul", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x82",
      "\xE6\x97\xA5\xE6\x9C\xAC", "\xD9\xA1\xD9\xA2", "\xE2\x85\xAB", "\xC2\xB2",
      "\xF0\x9F\x91\x8D", "\xF0\x9F\x98\x80", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB",
      "12", "7.", "123", "#", "*", "42", "2)",
      "```", "```python\nprint(1)\n```", "## Heading", "# Title", "#### four", "##### five", "1. ", "2) ",
      "| a | b |", "|", "?", "??", "!", "!!!", "...", "\xE2\x80\xA6", "'", "\xE2\x80\x99", "\"", "-", "_", "(", ")",
      "[x]", "{y}", "/", "\\", ":", ";", ",",
      "\xE2\x84\xAA", "\xC5\xBF", "\xE2\x84\xAB",  // Kelvin sign, long s, Angstrom sign
      "\xC4\xB1", "\xE1\xBA\x9E",                  // dotless i, capital sharp s
      "\xCC\x81", "\xE2\x80\x8D", "\xEF\xB8\x8F",  // combining accent, joiner, variation selector
      "\xFF", "\xC3", "\xED\xA0\x80",              // ill-formed bytes
  };
  return pieces;
}

inline const std::vector<std::string_view>& separators() {
  static const std::vector<std::string_view> list = {
      " ", " ", " ", "  ", "\n", "\t", ", ", ". ", "\r\n", "\n\n", "\xC2\xA0", "\xE3\x80\x80", "\xE1\xA0\x8E",
      "\xE2\x80\xA8", "\xC2\x85", "", "-", "'", "!", "? ", "\xE2\x80\x8B",
  };
  return list;
}

// A small deterministic generator (splitmix64), so that a failing message can be rebuilt from its seed.
class MessageGenerator {
 public:
  explicit MessageGenerator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  std::string message() {
    std::string out;
    const std::size_t length_class = below(16);
    // Short messages reach the routine patterns (at most 20 bytes once trimmed).
    const std::size_t pieces = length_class < 5 ? 1 + below(2) : (length_class < 15 ? 2 + below(12) : 20 + below(40));
    if (below(6) == 0) out += separators()[below(separators().size())];
    for (std::size_t k = 0; k < pieces; ++k) {
      if (k > 0) out += below(5) == 0 ? separators()[below(separators().size())] : std::string_view(" ");
      const std::size_t kind = below(10);
      if (kind < 6) {
        append_word(out, pattern_words()[below(pattern_words().size())]);
      } else {
        out += other_pieces()[below(other_pieces().size())];
      }
    }
    if (below(5) == 0) out += separators()[below(separators().size())];
    if (below(4) == 0) out += std::string_view("!?.").substr(below(3), 1);
    return out;
  }

 private:
  // The word in some letter case, now and then with k and s written as the
  // Kelvin sign and the long s, or glued to a neighbour.
  void append_word(std::string& out, std::string_view word) {
    const std::size_t casing = below(6);
    static constexpr std::string_view GLUE[] = {"x", "_", "9", "\xC3\xA9", "s", "ed", "\xE2\x80\x8D"};
    if (below(8) == 0) out += GLUE[below(std::size(GLUE))];
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      const bool upper = casing == 1 || (casing == 2 && i == 0) || (casing == 3 && below(2) == 0);
      if (casing == 4 && (c == 'k' || c == 's') && below(2) == 0) {
        out += c == 'k' ? "\xE2\x84\xAA" : "\xC5\xBF";
        continue;
      }
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out += c;
    }
    if (below(8) == 0) out += GLUE[below(std::size(GLUE))];
  }

  std::uint64_t state_;
};

}  // namespace velt::testing
