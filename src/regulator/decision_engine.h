// The checks behind `decide`, each a pure function of the state it reads.
// `Regulator::decide` runs them in priority order; the first that fires wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regulator/correction/correction_memory.h"
#include "regulator/decision.h"
#include "regulator/fifo_window.h"
#include "regulator/tool_records.h"

namespace velt::regulator {

constexpr std::size_t QUALITY_HISTORY_CAPACITY = 20;
using QualityHistory = FifoWindow<QUALITY_HISTORY_CAPACITY>;

constexpr std::size_t RECENT_QUALITY_TURNS = 3;
constexpr double POOR_QUALITY_THRESHOLD = 0.5;
constexpr double QUALITY_DECLINE_DELTA = 0.15;
constexpr std::size_t TOOL_LOOP_THRESHOLD = 5;

inline constexpr std::string_view COST_CAP_SUGGESTION =
    "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this task.";
inline constexpr std::string_view QUALITY_DECLINE_SUGGESTION =
    "Response quality is declining without recovery. Consider redirecting or simplifying the task.";
inline constexpr std::string_view TOOL_LOOP_SUGGESTION =
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a different approach, "
    "escalate to the user, or mark the task unresolved.";

// Fires when the output-token total has reached the cap and the mean of the
// last three qualities is poor; fewer than three qualities never fire.
std::optional<Decision> check_cost_cap(std::uint32_t total_tokens_out, std::uint32_t cost_cap_tokens,
                                       const QualityHistory& quality_history);

// Fires when the newest quality is at least 0.15 below the third-newest and
// the last three are poor on average.
std::optional<Decision> check_quality_decline(const QualityHistory& quality_history);

// Fires on a run of at least five consecutive calls to the newest call's tool.
std::optional<Decision> check_tool_loop(const std::vector<ToolCallRecord>& turn_tool_calls);

// Fires when the response's drift score reaches the warning threshold.
std::optional<Decision> check_scope_drift(const std::vector<std::string>& task_keywords,
                                          const std::vector<std::string>& response_keywords);

// Fires when the current cluster has a correction pattern.
std::optional<Decision> check_procedural(const CorrectionMemory& memory, std::string_view user_id,
                                         std::string_view current_topic_cluster);

}  // namespace velt::regulator
