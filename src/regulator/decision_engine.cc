// The five regulatory checks. Comparisons are exactly as documented: at least
// for the cap, the decline, the run and the drift; strictly below for poor quality.
#include "regulator/decision_engine.h"

#include "regulator/scope_drift.h"

namespace velt::regulator {
namespace {

// Moves the reason into place and copies the suggestion view into the decision's own string, so
// the decision owns its text.
Decision circuit_break(CircuitBreakReason reason, std::string_view suggestion) {
  return Decision{CircuitBreak{std::move(reason), std::string(suggestion)}};
}

}  // namespace

std::optional<Decision> check_cost_cap(std::uint32_t total_tokens_out, std::uint32_t cost_cap_tokens,
                                       const QualityHistory& quality_history) {
  if (total_tokens_out < cost_cap_tokens) return std::nullopt;
  // An absent mean falls back to 1.0, which is never below 0.5, so reaching the cap alone never
  // breaks the circuit.
  const double mean = mean_of_last(quality_history, RECENT_QUALITY_TURNS).value_or(1.0);
  if (!(mean < POOR_QUALITY_THRESHOLD)) return std::nullopt;
  return circuit_break(CircuitBreakReason{CostCapReached{total_tokens_out, cost_cap_tokens, mean}}, COST_CAP_SUGGESTION);
}

std::optional<Decision> check_quality_decline(const QualityHistory& quality_history) {
  const auto mean = mean_of_last(quality_history, RECENT_QUALITY_TURNS);
  if (!mean) return std::nullopt;
  // from_newest(2) is the third-newest quality. For example, qualities 0.5, 0.45 and 0.3 give a
  // delta of 0.2 and a mean of about 0.42, so this check fires.
  const double delta = quality_history.from_newest(RECENT_QUALITY_TURNS - 1) - quality_history.from_newest(0);
  // The negated form means a NaN delta or a NaN mean never fires.
  if (!(delta >= QUALITY_DECLINE_DELTA && *mean < POOR_QUALITY_THRESHOLD)) return std::nullopt;
  return circuit_break(CircuitBreakReason{QualityDeclineNoRecovery{RECENT_QUALITY_TURNS, delta}},
                       QUALITY_DECLINE_SUGGESTION);
}

std::optional<Decision> check_tool_loop(const std::vector<ToolCallRecord>& turn_tool_calls) {
  // Fewer than five calls cannot hold a run of five, and this check also keeps back() off an empty
  // list.
  if (turn_tool_calls.size() < TOOL_LOOP_THRESHOLD) return std::nullopt;
  const std::string& newest = turn_tool_calls.back().tool_name;
  std::uint64_t run = 0;
  // Counts backward from the newest call until a different tool appears: A,B,B,B,B,B gives 5 and
  // fires, while B,B,B,B,B,A gives 1.
  for (auto it = turn_tool_calls.rbegin(); it != turn_tool_calls.rend() && it->tool_name == newest; ++it) ++run;
  if (run < TOOL_LOOP_THRESHOLD) return std::nullopt;
  return circuit_break(CircuitBreakReason{RepeatedToolCallLoop{newest, run}}, TOOL_LOOP_SUGGESTION);
}

std::optional<Decision> check_scope_drift(const std::vector<std::string>& task_keywords,
                                          const std::vector<std::string>& response_keywords) {
  const auto score = measure_scope_drift(task_keywords, response_keywords);
  // An absent score or a NaN one gives no warning.
  if (!score || !(*score >= DRIFT_WARN_THRESHOLD)) return std::nullopt;
  return Decision{ScopeDriftWarn{*score, list_drift_tokens(task_keywords, response_keywords), task_keywords}};
}

std::optional<Decision> check_procedural(const CorrectionMemory& memory, std::string_view user_id,
                                         std::string_view current_topic_cluster) {
  // record_correction never files under an empty cluster, so this only skips a lookup that could
  // not succeed.
  if (current_topic_cluster.empty()) return std::nullopt;
  auto pattern = memory.pattern_for_cluster(user_id, current_topic_cluster);
  if (!pattern) return std::nullopt;
  // The pattern is wrapped as a one-element list, though ProceduralWarning can hold several.
  std::vector<CorrectionPattern> patterns;
  patterns.push_back(std::move(*pattern));
  return Decision{ProceduralWarning{std::move(patterns)}};
}

}  // namespace velt::regulator
