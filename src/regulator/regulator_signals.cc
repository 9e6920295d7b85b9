// Read-only signals of the regulator: confidence, coverage, tool statistics
// of the current turn, and the flat metrics map.
#include "regulator/regulator.h"

namespace velt::regulator {

// Log-probabilities of the current turn come first; without them the pending, still unrated
// response is judged by its structure. Once feedback consumes that response, a turn with no usable
// log-probabilities reads 0.5.
double Regulator::confidence() const noexcept {
  if (!logprob_window_.empty()) return logprob_confidence(logprob_window_);
  if (!pending_response_) return 0.5;
  return structural_confidence(*pending_response_);
}

// Unusable tokens are those whose log-probability was zero, positive or not finite.
double Regulator::logprob_coverage() const noexcept {
  return regulator::logprob_coverage(turn_token_count_, turn_unusable_logprob_count_);
}

// Counts ToolCall events since the last turn_start, since that step empties the list.
std::uint64_t Regulator::tool_total_calls() const noexcept { return turn_tool_calls_.size(); }

// The tool figures are kept by the intake as the records arrive.
const std::map<std::string, std::uint64_t>& Regulator::tool_counts_by_name() const noexcept {
  return turn_tool_counts_by_name_;
}

std::uint64_t Regulator::tool_total_duration_ms() const noexcept { return turn_tool_duration_ms_; }

std::uint64_t Regulator::tool_failure_count() const noexcept { return turn_tool_failure_count_; }

// Cumulative across turns and saturating at 4,294,967,295, unlike the per-turn tool figures.
std::uint32_t Regulator::total_tokens_out() const noexcept { return total_tokens_out_; }

std::uint32_t Regulator::cost_cap_tokens() const noexcept { return cost_cap_tokens_; }

std::uint64_t Regulator::implicit_corrections_count() const noexcept { return implicit_corrections_count_; }

// The names are string literals, so the views stay valid. Converting to double loses exactness for
// 64-bit counts above 2^53.
std::vector<std::pair<std::string_view, double>> Regulator::metrics_snapshot() const {
  return {
      {"velt.confidence", confidence()},
      {"velt.logprob_coverage", logprob_coverage()},
      {"velt.total_tokens_out", static_cast<double>(total_tokens_out())},
      {"velt.cost_cap_tokens", static_cast<double>(cost_cap_tokens())},
      {"velt.tool_total_calls", static_cast<double>(tool_total_calls())},
      {"velt.tool_total_duration_ms", static_cast<double>(tool_total_duration_ms())},
      {"velt.tool_failure_count", static_cast<double>(tool_failure_count())},
      {"velt.implicit_corrections_count", static_cast<double>(implicit_corrections_count())},
  };
}

}  // namespace velt::regulator
