// Keywords, topic clusters and response strategies of a text.
#include "cognition/detector/detector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "cognition/detector/word_segments.h"
#include "text/regex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace velt::cognition {
namespace {

using text::Regex;
using text::Utf8Text;

const Regex& word_separator() {
  static const Regex pattern("[\\s,;:!?\\.\\(\\)\\[\\]\\{\\}/\\\\]+");
  return pattern;
}
const Regex& code_fence() {
  static const Regex pattern("```[\\s\\S]*?```");
  return pattern;
}
const Regex& numbered_item() {
  static const Regex pattern("(?m)^\\s*\\d+[\\.\\)]\\s");
  return pattern;
}
const Regex& heading() {
  static const Regex pattern("(?m)^#{1,4}\\s");
  return pattern;
}
const Regex& sequence_word() {
  static const Regex pattern("(?i)\\b(first|then|next|finally|step\\s*\\d)\\b");
  return pattern;
}

constexpr std::array<std::string_view, 106> STOP_WORDS = {
    "the",   "and",     "for",    "are",   "but",     "not",    "you",   "all",   "can",   "had",   "her",
    "was",   "one",     "our",    "out",   "has",     "his",    "how",   "its",   "let",   "may",   "new",
    "now",   "old",     "see",    "way",   "who",     "did",    "got",   "get",   "him",   "yet",   "say",
    "she",   "too",     "use",    "own",   "why",     "try",    "ran",   "run",   "set",   "put",   "add",
    "big",   "end",     "far",    "few",   "saw",     "men",    "two",   "ask",   "ago",   "per",   "any",
    "this",  "that",    "with",   "from",  "have",    "been",   "will",  "would", "could", "should", "about",
    "their", "there",   "these",  "those", "which",   "where",  "when",  "what",  "into",  "also",  "more",
    "most",  "some",    "such",   "than",  "then",    "them",   "they",  "very",  "just",  "only",  "does",
    "each",  "other",   "being",  "were",  "here",    "both",   "between", "through", "during", "before", "after",
    "above", "below",   "under",  "over",  "again",   "further", "once",
};

constexpr std::array<std::string_view, 19> SHORT_TECH_TERMS = {
    "ai", "ml", "go", "ci", "cd", "k8s", "s3", "ec2", "ui", "ux", "db", "os", "ip", "vm", "io", "rx", "dl", "lr", "qa",
};

template <std::size_t N>
constexpr bool distinct_and_non_empty(const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i].empty()) return false;
    for (std::size_t j = i + 1; j < N; ++j)
      if (words[i] == words[j]) return false;
  }
  return true;
}
static_assert(distinct_and_non_empty(STOP_WORDS), "every stop word once");
static_assert(distinct_and_non_empty(SHORT_TECH_TERMS), "every short technical term once");

// A set of short words, each packed into one integer: a membership test is a
// binary search over integers, without hashing or byte comparisons.
constexpr std::size_t PACKED_WORD_MAX = 8;

constexpr std::uint64_t pack(std::string_view word) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < word.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
  return key;
}

// Open addressing over a power-of-two table at most half full: a lookup is a
// multiply, a shift and usually one comparison.
template <std::size_t N>
class PackedWordSet {
 public:
  explicit PackedWordSet(const std::array<std::string_view, N>& words) {
    for (const std::string_view word : words) {
      const std::uint64_t key = pack(word);
      std::size_t slot = home(key);
      while (slots_[slot] != 0) slot = (slot + 1) % SLOTS;
      slots_[slot] = key;
    }
  }
  bool contains(std::string_view word) const {
    if (word.size() > PACKED_WORD_MAX) return false;
    const std::uint64_t key = pack(word);
    for (std::size_t slot = home(key);; slot = (slot + 1) % SLOTS) {
      if (slots_[slot] == key) return true;
      if (slots_[slot] == 0) return false;
    }
  }

 private:
  static constexpr std::size_t SLOTS = std::bit_ceil(2 * N);
  static constexpr unsigned SHIFT = 64 - std::countr_zero(SLOTS);
  static std::size_t home(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> SHIFT); }
  std::array<std::uint64_t, SLOTS> slots_{};  // 0 marks an empty slot: no word packs to 0
};

template <std::size_t N>
constexpr bool all_packable(const std::array<std::string_view, N>& words) {
  for (const std::string_view w : words)
    if (w.size() > PACKED_WORD_MAX || w.find('\0') != std::string_view::npos) return false;
  return true;
}
static_assert(all_packable(STOP_WORDS) && all_packable(SHORT_TECH_TERMS), "word sets pack into 64 bits");

const PackedWordSet<106>& stop_words() {
  static const PackedWordSet<106> set(STOP_WORDS);
  return set;
}
const PackedWordSet<19>& short_tech_terms() {
  static const PackedWordSet<19> set(SHORT_TECH_TERMS);
  return set;
}

bool is_ascii_alphanumeric(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10;
}

bool is_keyword_character(char32_t c) {
  if (c < 0x80) return is_ascii_alphanumeric(static_cast<unsigned char>(c));
  return text::is_alphabetic(c) || text::is_numeric(c);
}

// The segment without leading and trailing characters that are neither alphabetic nor numeric.
std::string_view trim_to_word(std::string_view segment) {
  std::size_t begin = 0;
  while (begin < segment.size()) {
    const auto byte = static_cast<unsigned char>(segment[begin]);
    if (byte < 0x80) {
      if (is_ascii_alphanumeric(byte)) break;
      ++begin;
      continue;
    }
    std::size_t next = begin;
    if (is_keyword_character(text::next_code_point(segment, next))) break;
    begin = next;
  }
  std::size_t end = segment.size();
  while (end > begin) {
    const auto byte = static_cast<unsigned char>(segment[end - 1]);
    if (byte < 0x80) {
      if (is_ascii_alphanumeric(byte)) break;
      --end;
      continue;
    }
    std::size_t prev = end;
    if (is_keyword_character(text::previous_code_point(segment, prev))) break;
    end = prev;
  }
  return segment.substr(begin, end - begin);
}

// Lines are the pieces between line feeds; a final empty piece after a trailing line feed does not count.
std::size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  return s.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace

std::string_view strategy_name(ResponseStrategy strategy) noexcept {
  switch (strategy) {
    case ResponseStrategy::ClarifyFirst: return "ClarifyFirst";
    case ResponseStrategy::StepByStep: return "StepByStep";
    case ResponseStrategy::StructuredAnalysis: return "StructuredAnalysis";
    case ResponseStrategy::ExecuteTask: return "ExecuteTask";
    case ResponseStrategy::DirectAnswer: return "DirectAnswer";
  }
  return "DirectAnswer";
}

bool is_stop_word(std::string_view word) {
  // Every stop word has three to seven bytes: most words skip the hash.
  return word.size() >= 3 && word.size() <= 7 && stop_words().contains(word);
}
bool is_short_tech_term(std::string_view word) { return word.size() <= 3 && short_tech_terms().contains(word); }

namespace {

// Calls `accept(word)` for every accepted segment of the lower-cased text, duplicates included.
template <class F>
void for_each_keyword(std::string_view lowered, std::size_t min_length, ReadingPath path, F&& accept) {
  auto take = [&](std::string_view segment) {
    const std::string_view word = trim_to_word(segment);
    if (word.empty() || is_stop_word(word)) return;
    if (word.size() >= min_length || is_short_tech_term(word)) accept(word);
  };
  if (path == ReadingPath::Fast) {
    for_each_word_segment(lowered, take);
    return;
  }
  const Utf8Text text = Utf8Text::trusted(lowered);
  std::size_t segment_start = 0;
  word_separator().for_each_match(text, [&](const text::MatchSpan& separator) {
    take(lowered.substr(segment_start, separator.start - segment_start));
    segment_start = separator.end;
    return true;
  });
  take(lowered.substr(segment_start));
}

}  // namespace

std::vector<std::string> extract_keywords(std::string_view raw, ReadingPath path) {
  const std::string lowered = text::lower_case(Utf8Text(raw).view());
  return keywords_of_lower_case(lowered, path);
}

namespace {

// A word with its first eight bytes packed big-endian: comparing the packed
// prefixes orders most pairs of words without a byte-wise comparison.
struct KeyedWord {
  std::uint64_t prefix;
  std::string_view word;
};

KeyedWord keyed(std::string_view word) {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(word.size(), 8);
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(word[i])} << (56 - 8 * i);
  return {prefix, word};
}

// Byte-wise order: a shorter packed word is padded with zero bytes, so unequal
// prefixes order as the words do; equal ones leave it to the whole words.
bool operator<(const KeyedWord& a, const KeyedWord& b) {
  return a.prefix != b.prefix ? a.prefix < b.prefix : a.word < b.word;
}
bool operator==(const KeyedWord& a, const KeyedWord& b) { return a.prefix == b.prefix && a.word == b.word; }

}  // namespace

std::vector<std::string> keywords_of_lower_case(std::string_view lowered, ReadingPath path) {
  // Same result as sorting the set of accepted words and keeping the first ten,
  // but only the ten smallest distinct words so far are ever held, as views.
  std::array<KeyedWord, MAX_KEYWORDS> smallest;
  std::size_t held = 0;
  for_each_keyword(lowered, MIN_KEYWORD_LENGTH, path, [&](std::string_view word) {
    const KeyedWord candidate = keyed(word);
    if (held == MAX_KEYWORDS && !(candidate < smallest[held - 1])) return;
    std::size_t slot = held;
    while (slot > 0 && candidate < smallest[slot - 1]) --slot;
    if (slot > 0 && smallest[slot - 1] == candidate) return;
    if (held < MAX_KEYWORDS) ++held;
    for (std::size_t k = held - 1; k > slot; --k) smallest[k] = smallest[k - 1];
    smallest[slot] = candidate;
  });
  std::vector<std::string> keywords;
  keywords.reserve(held);
  for (std::size_t k = 0; k < held; ++k) keywords.emplace_back(smallest[k].word);
  return keywords;
}

std::string topic_cluster_of(const std::vector<std::string>& keywords) {
  // Keywords are lower case already, so lower-casing is skipped for a word
  // with no ASCII capital and no byte beyond ASCII.
  std::vector<std::string> lowered;
  auto qualifying = [&](const std::string& keyword) -> std::string_view {
    const bool plain = std::none_of(keyword.begin(), keyword.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x80 || (byte >= 'A' && byte <= 'Z');
    });
    if (plain) return keyword;
    return lowered.emplace_back(text::lower_case(keyword));
  };
  lowered.reserve(keywords.size());
  // The two smallest qualifying words, duplicates kept.
  std::string_view smallest;
  std::string_view second;
  std::size_t found = 0;
  for (const std::string& keyword : keywords) {
    if (keyword.size() < MIN_KEYWORD_LENGTH) continue;
    const std::string_view word = qualifying(keyword);
    if (found == 0 || word < smallest) {
      second = smallest;
      smallest = word;
    } else if (found == 1 || word < second) {
      second = word;
    }
    ++found;
  }
  if (found == 0) return {};
  if (found == 1) return std::string(smallest);
  std::string cluster;
  cluster.reserve(smallest.size() + 1 + second.size());
  return cluster.append(smallest).append("+").append(second);
}

std::optional<ResponseStrategy> detect_response_strategy(std::string_view raw, ReadingPath path) {
  const Utf8Text text(raw);
  const std::string_view s = text.view();
  const auto questions = static_cast<std::size_t>(std::count(s.begin(), s.end(), '?'));
  if (s.size() < 800 && questions >= 2) return ResponseStrategy::ClarifyFirst;

  // Each layout pattern needs a character without which it cannot match:
  // a numbered item its "." or ")", a heading its "#", a fence its backticks.
  const bool fast = path == ReadingPath::Fast;
  auto holds = [&](std::string_view needed) { return !fast || s.find(needed) != std::string_view::npos; };
  const std::size_t numbered = holds(".") || holds(")") ? numbered_item().count(text) : 0;
  if (numbered >= 2 && sequence_word().count(text) >= 2) return ResponseStrategy::StepByStep;

  const std::size_t headings = holds("#") ? heading().count(text) : 0;
  if (headings >= 3) return ResponseStrategy::StructuredAnalysis;
  if (s.find('|') != std::string_view::npos && count_lines(s) >= 4) return ResponseStrategy::StructuredAnalysis;

  std::size_t fenced_bytes = 0;
  std::size_t fences = 0;
  if (holds("```")) code_fence().for_each_match(text, [&](const text::MatchSpan& span) {
    fenced_bytes += span.end - span.start;
    ++fences;
    return true;
  });
  if (s.empty()) return std::nullopt;
  if (fences >= 3 || static_cast<double>(fenced_bytes) / static_cast<double>(s.size()) >= 0.4)
    return ResponseStrategy::ExecuteTask;
  if (s.size() > 200) return std::nullopt;
  if (numbered == 0 && questions == 0 && headings == 0 && fences == 0) return ResponseStrategy::DirectAnswer;
  return std::nullopt;
}

}  // namespace velt::cognition
