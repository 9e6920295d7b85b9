// The session's perceived state of the conversation: levels read from the last
// user message, the quality expectation, and the learned statistics.
#pragma once

#include <string>
#include <vector>

#include "cognition/emotional/appraisal.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/learned_state.h"

namespace velt::session {

// A plain value record: settling works on successive versions of it.
struct SessionState {
  std::vector<std::string> message_keywords;  // of the last user message
  double arousal = 0.0;
  double alertness = 0.5;  // 0.3, 0.55 or 0.8 once a message was seen
  double composure = 1.0;
  cognition::Valence valence = cognition::Valence::Neutral;
  cognition::GateResult gate;  // Novel, 0.5 before the first message
  double arousal_change = 0.0;
  std::vector<double> arousal_changes;  // the last five changes, oldest first
  double volatility = 0.0;
  double context_pressure = 0.0;  // in [0, 0.5]
  double expected_quality = 0.5;
  double quality_surprise = 0.0;
  SuccessByCluster response_success;
  StrategiesByCluster response_strategies;
  friend bool operator==(const SessionState&, const SessionState&) = default;
};

constexpr std::size_t AROUSAL_WINDOW = 5;

}  // namespace velt::session
