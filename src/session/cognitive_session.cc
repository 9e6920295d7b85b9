// The session's two intake operations and the learned-state hand-over.
#include "session/cognitive_session.h"

#include <cmath>
#include <string>
#include <utility>

#include "cognition/detector/detector.h"
#include "session/clamp.h"
#include "session/message_reading.h"
#include "session/outcome_learning.h"
#include "session/settling.h"

namespace velt::session {

void CognitiveSession::process_message(std::string_view text) { process_message(read_message(text)); }

void CognitiveSession::process_message(const MessageReading& message) {
  // The first pass measures the arousal change against the previous message.
  perceive_in_place(state_, message);
  // The pressure computed while settling sees the count before this message.
  settle_in_place(state_, message, gain_, turn_count_);
  ++turn_count_;
}

void CognitiveSession::process_response(std::string_view text, double quality) {
  if (!std::isfinite(quality)) return;
  // Read everything before changing anything.
  const auto strategy = cognition::detect_response_strategy(text);
  // The cluster of the last user message, not of the response.
  const std::string cluster = cognition::topic_cluster_of(state_.message_keywords);

  state_.quality_surprise = quality - state_.expected_quality;
  state_.expected_quality = clamp_unit(0.25 * quality + 0.75 * state_.expected_quality);
  if (cluster.empty()) return;
  record_outcome(state_.response_success, state_.response_strategies, cluster, strategy, quality,
                 state_.volatility);
}

LearnedState CognitiveSession::export_learned() const {
  return LearnedState{gain_.gain_mode, gain_.tick, state_.response_success, state_.response_strategies};
}

void CognitiveSession::import_learned(LearnedState learned) {
  state_.response_success = std::move(learned.response_success);
  state_.response_strategies = std::move(learned.response_strategies);
  gain_.tick = learned.tick;
  gain_.gain_mode = learned.gain_mode;
}

}  // namespace velt::session
