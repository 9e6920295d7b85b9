// Building a regulator and its options.
#include "regulator/regulator.h"

#include <utility>

namespace velt::regulator {

// All other members keep their defaults: the cost cap is DEFAULT_COST_CAP_TOKENS and no
// implicit-correction window is set.
Regulator::Regulator(std::string user_id, MonotonicClock clock) : user_id_(std::move(user_id)), clock_(clock) {}

Regulator Regulator::for_user(std::string user_id, MonotonicClock clock) {
  return Regulator(std::move(user_id), clock);
}

// Any value is accepted, including 0; returning *this lets options be chained after for_user.
Regulator& Regulator::with_cost_cap(std::uint32_t cap_tokens) noexcept {
  cost_cap_tokens_ = cap_tokens;
  return *this;
}

// On a rejected value the previous window setting, or its absence, stays as it was.
std::optional<OptionError> Regulator::with_implicit_correction_window_secs(double window_secs) {
  const auto window = window_from_secs(window_secs);
  if (!window) return OptionError{window_error_message(window_secs)};
  implicit_correction_window_ = *window;
  return std::nullopt;
}

const std::string& Regulator::user_id() const noexcept { return user_id_; }

std::vector<CorrectionPattern> Regulator::list_patterns() const { return correction_memory_.list_patterns(user_id_); }

session::LearnedState Regulator::export_learned() const { return session_.export_learned(); }

Regulator Regulator::restore(std::string user_id, session::LearnedState learned,
                             const std::vector<std::pair<std::string, CorrectionPattern>>& patterns) {
  // A restored regulator reads the real steady clock and has the default cost cap and no window;
  // callers must apply those options again.
  Regulator regulator(std::move(user_id), &std::chrono::steady_clock::now);
  regulator.session_.import_learned(std::move(learned));
  // Each pattern's examples go back under the key it was stored under; an empty key records nothing.
  for (const auto& [cluster, pattern] : patterns) regulator.correction_memory_.replay_pattern(cluster, pattern);
  return regulator;
}

}  // namespace velt::regulator
