// Event intake: the steps each event kind takes through the regulator's state.
#include <cmath>
#include <limits>
#include <utility>

#include "cognition/detector/detector.h"
#include "regulator/regulator.h"
#include "session/message_reading.h"

namespace velt::regulator {

void Regulator::on_event(const LLMEvent& event) {
  std::visit([this](const auto& payload) { intake(payload); }, event.payload);
}

namespace {

// A turn's tool records are emptied at the next "turn_start"; a turn that held
// far more of them than usual also gives their room back.
template <class Record>
void end_turn_records(std::vector<Record>& records) {
  constexpr std::size_t KEPT_BYTES = std::size_t{1} << 16;
  if (records.capacity() * sizeof(Record) > KEPT_BYTES) {
    std::vector<Record>().swap(records);
  } else {
    records.clear();
  }
}

}  // namespace

bool Regulator::is_retry_now() const {
  if (!implicit_correction_window_ || !last_turn_complete_at_) return false;
  return within_window(clock_() - *last_turn_complete_at_, *implicit_correction_window_);
}

void Regulator::intake(const TurnStart& event) {
  const std::string previous_cluster = std::move(current_topic_cluster_);
  const bool retry = is_retry_now();

  logprob_window_.clear();
  turn_token_count_ = 0;
  turn_unusable_logprob_count_ = 0;
  end_turn_records(turn_tool_calls_);
  end_turn_records(turn_tool_results_);
  turn_tool_counts_by_name_.clear();
  turn_tool_duration_ms_ = 0;
  turn_tool_failure_count_ = 0;

  // One reading of the message serves the task keywords and the session.
  const session::MessageReading message = session::read_message(event.user_message);
  task_keywords_ = message.keywords;
  response_keywords_.clear();
  current_topic_cluster_ = cognition::topic_cluster_of(task_keywords_);

  if (retry && !current_topic_cluster_.empty() && current_topic_cluster_ == previous_cluster) {
    correction_memory_.record_correction(current_topic_cluster_, event.user_message);
    ++implicit_corrections_count_;
  }

  session_.process_message(message);
}

void Regulator::intake(const Token& event) noexcept {
  ++turn_token_count_;
  // Only a finite, strictly negative log-probability is usable; providers send 0.0 for "none".
  if (std::isfinite(event.logprob) && event.logprob < 0.0) {
    logprob_window_.push(event.logprob);
  } else {
    ++turn_unusable_logprob_count_;
  }
}

void Regulator::intake(const TurnComplete& event) {
  response_keywords_ = cognition::extract_keywords(event.full_response);
  // A response still pending from an earlier turn is dropped unrated.
  pending_response_ = event.full_response;
  if (implicit_correction_window_) last_turn_complete_at_ = clock_();
}

void Regulator::intake(const Cost& event) noexcept {
  constexpr std::uint32_t MAX_TOKENS = std::numeric_limits<std::uint32_t>::max();
  total_tokens_out_ = event.tokens_out > MAX_TOKENS - total_tokens_out_ ? MAX_TOKENS : total_tokens_out_ + event.tokens_out;
}

void Regulator::intake(const UserCorrection& event) {
  // Only a correction of the turn just answered has a cluster to be filed under.
  if (!event.corrects_last || current_topic_cluster_.empty()) return;
  correction_memory_.record_correction(current_topic_cluster_, event.correction_message);
}

void Regulator::intake(const QualityFeedback& event) {
  if (std::isfinite(event.quality)) quality_history_.push(clamp_unit(event.quality));
  // The feedback rates the pending response even when its quality is unusable.
  const std::optional<std::string> rated_response = std::exchange(pending_response_, std::nullopt);
  // The session gets the quality exactly as received; it ignores a non-finite one itself.
  if (rated_response) session_.process_response(*rated_response, event.quality);
}

void Regulator::intake(const ToolCall& event) {
  turn_tool_calls_.push_back(ToolCallRecord{event.tool_name, event.args_json});
  ++turn_tool_counts_by_name_.try_emplace(event.tool_name).first->second;
}

void Regulator::intake(const ToolResult& event) {
  turn_tool_results_.push_back(ToolResultRecord{event.tool_name, event.success, event.duration_ms, event.error_summary});
  turn_tool_duration_ms_ += event.duration_ms;  // wraps modulo 2^64, as unsigned arithmetic does
  if (!event.success) ++turn_tool_failure_count_;
}

}  // namespace velt::regulator
