// A compiled regular expression with this system's matching rules: the only
// code that sees PCRE2. Patterns are written in their documented form; the
// wrapper translates the few escapes whose PCRE2 meaning differs (see pattern_translation.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/pattern_translation.h"
#include "text/utf8.h"

namespace velt::text {

struct MatchSpan {
  std::size_t start;
  std::size_t end;
  friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

class Regex {
 public:
  // Compiles once (JIT when available). An invalid pattern is an internal
  // error: throws std::logic_error("valid regex").
  explicit Regex(std::string_view pattern, BoundaryRewrite boundaries = BoundaryRewrite::Simplified);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool is_match(const Utf8Text& text) const;
  // Whether a match starts at byte offset `start` (a code point boundary) or
  // later; the text before `start` still counts for look-behinds such as \b.
  bool is_match(const Utf8Text& text, std::size_t start) const;
  // Number of non-overlapping matches, scanning left to right.
  std::size_t count(const Utf8Text& text) const;
  std::vector<MatchSpan> find_all(const Utf8Text& text) const;
  // The pieces between matches, including the (possibly empty) first and last.
  std::vector<std::string_view> split(const Utf8Text& text) const;

  // Calls `on_match(span)` for each non-overlapping match until it returns false.
  template <class F>
  void for_each_match(const Utf8Text& text, F&& on_match) const {
    std::size_t start = 0;
    MatchSpan span;
    while (find_from(text.view(), start, span)) {
      if (!on_match(span)) return;
      start = next_start(text.view(), span);
      if (start > text.size()) return;
    }
  }

 private:
  bool find_from(std::string_view subject, std::size_t start, MatchSpan& span) const;
  static std::size_t next_start(std::string_view subject, const MatchSpan& span) noexcept;

  void* code_ = nullptr;  // pcre2_code_8*, kept opaque so that only regex.cc includes pcre2.h
  bool jit_ = false;
};

}  // namespace velt::text
