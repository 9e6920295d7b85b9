// Scope drift: how far a response's keywords strayed from the task's keywords.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velt::regulator {

// At or above this score a response counts as drifted.
constexpr double DRIFT_WARN_THRESHOLD = 0.5;

// The share of response keywords the task never mentioned, in [0, 1];
// absent when either list is empty.
std::optional<double> measure_scope_drift(const std::vector<std::string>& task_keywords,
                                          const std::vector<std::string>& response_keywords);

// The response keywords that are not task keywords, in response order.
std::vector<std::string> list_drift_tokens(const std::vector<std::string>& task_keywords,
                                           const std::vector<std::string>& response_keywords);

}  // namespace velt::regulator
