// The core regulator: one per user and agent loop. Events go in through
// `on_event`; every other operation only reads the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regulator/confidence.h"
#include "regulator/correction/correction_memory.h"
#include "regulator/correction/correction_pattern.h"
#include "regulator/correction/correction_window.h"
#include "regulator/decision.h"
#include "regulator/decision_engine.h"
#include "regulator/event.h"
#include "regulator/tool_records.h"
#include "session/cognitive_session.h"
#include "session/learned_state.h"

namespace velt::regulator {

constexpr std::uint32_t DEFAULT_COST_CAP_TOKENS = 10000;

// The failure of a builder option; the regulator is left unchanged.
struct OptionError {
  std::string message;
};

// A monotonic clock reading; injectable so tests can move time.
using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = MonotonicInstant (*)();

class Regulator {
 public:
  static Regulator for_user(std::string user_id, MonotonicClock clock = &std::chrono::steady_clock::now);

  Regulator& with_cost_cap(std::uint32_t cap_tokens) noexcept;
  // Empty on success; otherwise "window_secs must be a positive finite number, got {window_secs}".
  [[nodiscard]] std::optional<OptionError> with_implicit_correction_window_secs(double window_secs);

  void on_event(const LLMEvent& event);

  Decision decide() const;
  double confidence() const noexcept;
  double logprob_coverage() const noexcept;

  std::uint64_t tool_total_calls() const noexcept;
  const std::map<std::string, std::uint64_t>& tool_counts_by_name() const noexcept;
  std::uint64_t tool_total_duration_ms() const noexcept;
  std::uint64_t tool_failure_count() const noexcept;
  std::uint32_t total_tokens_out() const noexcept;
  std::uint32_t cost_cap_tokens() const noexcept;
  std::uint64_t implicit_corrections_count() const noexcept;
  // The eight "velt." metrics, in their documented order.
  std::vector<std::pair<std::string_view, double>> metrics_snapshot() const;

  std::optional<std::string> corrections_prelude() const;
  std::string inject_corrections(std::string_view user_prompt) const;

  const std::string& user_id() const noexcept;

  // Read-only views of the state the intake keeps, for hosts and tests that inspect it.
  const LogprobWindow& logprob_window() const noexcept { return logprob_window_; }
  std::uint64_t turn_token_count() const noexcept { return turn_token_count_; }
  std::uint64_t turn_unusable_logprob_count() const noexcept { return turn_unusable_logprob_count_; }
  const std::vector<ToolCallRecord>& turn_tool_calls() const noexcept { return turn_tool_calls_; }
  const std::vector<ToolResultRecord>& turn_tool_results() const noexcept { return turn_tool_results_; }
  const QualityHistory& quality_history() const noexcept { return quality_history_; }
  const std::optional<std::string>& pending_response() const noexcept { return pending_response_; }
  const std::vector<std::string>& task_keywords() const noexcept { return task_keywords_; }
  const std::vector<std::string>& response_keywords() const noexcept { return response_keywords_; }
  const std::string& current_topic_cluster() const noexcept { return current_topic_cluster_; }
  const CorrectionMemory& correction_memory() const noexcept { return correction_memory_; }
  // The wrapped session: it perceives every user message and learns from every rated response.
  const session::CognitiveSession& session() const noexcept { return session_; }

  // Snapshot support: the session's learned state and the patterns of the correction memory.
  session::LearnedState export_learned() const;
  std::vector<CorrectionPattern> list_patterns() const;
  // A fresh regulator with the learned state imported and each pattern replayed under its cluster.
  static Regulator restore(std::string user_id, session::LearnedState learned,
                           const std::vector<std::pair<std::string, CorrectionPattern>>& patterns);

 private:
  Regulator(std::string user_id, MonotonicClock clock);

  // One intake step per event kind.
  void intake(const TurnStart& event);
  void intake(const Token& event) noexcept;
  void intake(const TurnComplete& event);
  void intake(const Cost& event) noexcept;
  void intake(const UserCorrection& event);
  void intake(const QualityFeedback& event);
  void intake(const ToolCall& event);
  void intake(const ToolResult& event);

  // A quick same-topic retry: the previous response came at most a window ago.
  bool is_retry_now() const;

  // Identity.
  std::string user_id_;
  MonotonicClock clock_;

  // Per-turn state, reset by every "turn_start".
  LogprobWindow logprob_window_;
  std::uint64_t turn_token_count_ = 0;
  std::uint64_t turn_unusable_logprob_count_ = 0;
  std::vector<ToolCallRecord> turn_tool_calls_;
  std::vector<ToolResultRecord> turn_tool_results_;
  // Figures of those records, kept as they arrive so that reading them costs
  // the same however long the turn.
  std::map<std::string, std::uint64_t> turn_tool_counts_by_name_;
  std::uint64_t turn_tool_duration_ms_ = 0;  // modulo 2^64
  std::uint64_t turn_tool_failure_count_ = 0;

  // Cumulative state.
  QualityHistory quality_history_;
  std::uint32_t total_tokens_out_ = 0;
  std::uint32_t cost_cap_tokens_ = DEFAULT_COST_CAP_TOKENS;
  std::optional<std::string> pending_response_;

  // Topics of the current turn.
  std::vector<std::string> task_keywords_;
  std::vector<std::string> response_keywords_;
  std::string current_topic_cluster_;

  // Corrections.
  CorrectionMemory correction_memory_;
  std::optional<WindowDuration> implicit_correction_window_;
  std::optional<MonotonicInstant> last_turn_complete_at_;
  std::uint64_t implicit_corrections_count_ = 0;

  // The per-user cognitive session; nothing the regulator decides reads it.
  session::CognitiveSession session_;
};

}  // namespace velt::regulator
