// Line-by-line search for "<first>.*<second>" patterns.
#include "cognition/emotional/same_line_pair.h"

#include <stdexcept>
#include <string>

namespace velt::cognition {
namespace {

constexpr std::string_view CASE_INSENSITIVE = "(?i)";
constexpr std::string_view ANY_RUN = ".*";

}  // namespace

SameLinePair::Parts SameLinePair::split(std::string_view pattern) {
  const std::string_view flags = pattern.starts_with(CASE_INSENSITIVE) ? CASE_INSENSITIVE : std::string_view();
  const std::string_view body = pattern.substr(flags.size());
  const std::size_t joint = body.find(ANY_RUN);
  if (joint == std::string_view::npos) throw std::logic_error("valid regex");
  return {std::string(flags).append(body.substr(0, joint)),
          std::string(flags).append(body.substr(joint + ANY_RUN.size()))};
}

SameLinePair::SameLinePair(std::string_view pattern) : SameLinePair(split(pattern)) {}

SameLinePair::SameLinePair(const Parts& parts) : first_(parts.first), second_(parts.second) {}

bool SameLinePair::is_match(const text::Utf8Text& text) const {
  const std::string_view s = text.view();
  std::size_t from = 0;  // always the start of a line
  while (from <= s.size()) {
    // Cutting the text at a line start keeps every \b as it was: the line feed
    // before it is not a word character.
    const std::string_view rest = s.substr(from);
    std::size_t first_end = std::string_view::npos;
    first_.for_each_match(text::Utf8Text::trusted(rest), [&](const text::MatchSpan& span) {
      first_end = span.end;
      return false;  // the leftmost match ends first
    });
    if (first_end == std::string_view::npos) return false;
    // `.` stops at a line feed: the second part must follow on the same line.
    // The first part ends before a non-word character, so starting the search
    // there gives the second part's \b the same context as the whole line.
    const std::size_t feed = rest.find('\n', first_end);
    const std::string_view after = rest.substr(first_end, feed == std::string_view::npos ? feed : feed - first_end);
    if (second_.is_match(text::Utf8Text::trusted(after))) return true;
    if (feed == std::string_view::npos) return false;
    from += feed + 1;
  }
  return false;
}

}  // namespace velt::cognition
