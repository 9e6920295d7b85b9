// What a rated response teaches the session: moving averages of quality per
// topic cluster and per response strategy within the cluster.
#pragma once

#include <optional>
#include <string_view>

#include "cognition/detector/detector.h"
#include "session/learned_state.h"

namespace velt::session {

// Step size of the moving averages: larger while the user's arousal is volatile.
double learning_rate(double volatility) noexcept;

// Folds one rated response into the statistics of a non-empty cluster; the
// strategy's entry is updated too when the response showed one.
void record_outcome(SuccessByCluster& response_success, StrategiesByCluster& response_strategies,
                    std::string_view cluster, std::optional<cognition::ResponseStrategy> strategy, double quality,
                    double volatility);

}  // namespace velt::session
