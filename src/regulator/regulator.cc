// Building a regulator and its options.
#include "regulator/regulator.h"

#include <utility>

namespace velt::regulator {

Regulator::Regulator(std::string user_id, MonotonicClock clock) : user_id_(std::move(user_id)), clock_(clock) {}

Regulator Regulator::for_user(std::string user_id, MonotonicClock clock) {
  return Regulator(std::move(user_id), clock);
}

Regulator& Regulator::with_cost_cap(std::uint32_t cap_tokens) noexcept {
  cost_cap_tokens_ = cap_tokens;
  return *this;
}

std::optional<OptionError> Regulator::with_implicit_correction_window_secs(double window_secs) {
  const auto window = window_from_secs(window_secs);
  if (!window) return OptionError{window_error_message(window_secs)};
  implicit_correction_window_ = *window;
  return std::nullopt;
}

const std::string& Regulator::user_id() const noexcept { return user_id_; }

std::vector<CorrectionPattern> Regulator::list_patterns() const { return correction_memory_.list_patterns(user_id_); }

}  // namespace velt::regulator
