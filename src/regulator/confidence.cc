// Confidence from log-probabilities, from a response's structure, and the
// coverage figure that tells which of the two is in use.
#include "regulator/confidence.h"

#include <algorithm>

#include "text/utf8.h"

namespace velt::regulator {
namespace {

constexpr std::size_t SHORT_RESPONSE_CHARACTERS = 40;
constexpr double QUESTION_SHARE_THRESHOLD = 0.02;

// Counts Unicode scalar values; invalid bytes are counted as the replacement
// characters a lossy decoding would give.
std::size_t count_characters(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::count_code_points(text);
  return text::count_code_points(text::repair_utf8(text));
}

}  // namespace

double logprob_confidence(const LogprobWindow& window) noexcept {
  double negated_sum = -0.0;
  for (std::size_t i = 0; i < window.size(); ++i) negated_sum -= window[i];
  const double mean_nll = negated_sum / static_cast<double>(window.size());
  return clamp_unit(((4.0 - mean_nll) / 3.0) * 0.5 + 0.5);
}

double structural_confidence(std::string_view text) {
  const std::size_t characters = count_characters(text);
  if (characters == 0) return 0.5;
  const auto questions = static_cast<std::size_t>(std::count(text.begin(), text.end(), '?'));
  const bool asks_back = static_cast<double>(questions) / static_cast<double>(characters) >= QUESTION_SHARE_THRESHOLD;
  if (characters < SHORT_RESPONSE_CHARACTERS) return asks_back ? 0.2 : 0.4;
  return asks_back ? 0.4 : 0.7;
}

double logprob_coverage(std::uint64_t token_count, std::uint64_t unusable_count) noexcept {
  if (token_count == 0) return 0.0;
  return static_cast<double>(token_count - unusable_count) / static_cast<double>(token_count);
}

}  // namespace velt::regulator
