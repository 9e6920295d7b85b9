// The regulator's decision and the correction reminder derived from it.
#include "regulator/correction/correction_prelude.h"
#include "regulator/regulator.h"

namespace velt::regulator {

// The checks run in fixed priority; the first that returns a decision wins, so the cost cap
// outranks quality decline, and Continue comes only when all five pass.
Decision Regulator::decide() const {
  if (auto d = check_cost_cap(total_tokens_out_, cost_cap_tokens_, quality_history_)) return std::move(*d);
  if (auto d = check_quality_decline(quality_history_)) return std::move(*d);
  if (auto d = check_tool_loop(turn_tool_calls_)) return std::move(*d);
  if (auto d = check_scope_drift(task_keywords_, response_keywords_)) return std::move(*d);
  if (auto d = check_procedural(correction_memory_, user_id_, current_topic_cluster_)) return std::move(*d);
  return Decision{Continue{}};
}

// Runs decide() again on every call, so the prelude follows the state as it is now.
std::optional<std::string> Regulator::corrections_prelude() const { return corrections_prelude_of(decide()); }

std::string Regulator::inject_corrections(std::string_view user_prompt) const {
  return prepend_prelude(corrections_prelude(), user_prompt);
}

}  // namespace velt::regulator
