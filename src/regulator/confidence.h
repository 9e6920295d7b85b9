// Confidence of a response: from token log-probabilities when there are any,
// otherwise from the response text's structure.
#pragma once

#include <cstdint>
#include <string_view>

#include "regulator/fifo_window.h"

namespace velt::regulator {

constexpr std::size_t LOGPROB_WINDOW_CAPACITY = 128;
using LogprobWindow = FifoWindow<LOGPROB_WINDOW_CAPACITY>;

// Limits to [0, 1]; NaN becomes the lower bound.
constexpr double clamp_unit(double x) noexcept {
  if (!(x >= 0.0)) return 0.0;
  return x > 1.0 ? 1.0 : x;
}

// 1.0 for a mean negative log-likelihood up to 1, 0.5 at 4, 0.0 from 7 on,
// linear in between. The window must not be empty.
double logprob_confidence(const LogprobWindow& window) noexcept;

// 0.5 for an empty text; otherwise 0.2/0.4 below 40 characters and 0.4/0.7
// from 40 on, the lower value when at least 2% of the characters are '?'.
double structural_confidence(std::string_view text);

// The share of the turn's tokens that carried a usable log-probability.
double logprob_coverage(std::uint64_t token_count, std::uint64_t unusable_count) noexcept;

}  // namespace velt::regulator
