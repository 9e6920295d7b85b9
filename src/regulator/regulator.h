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

#include "regulator/correction/correction_pattern.h"
#include "regulator/decision.h"
#include "regulator/event.h"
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
  std::map<std::string, std::uint64_t> tool_counts_by_name() const;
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

  // Snapshot support: the session's learned state and the patterns of the correction memory.
  session::LearnedState export_learned() const;
  std::vector<CorrectionPattern> list_patterns() const;
  // A fresh regulator with the learned state imported and each pattern replayed under its cluster.
  static Regulator restore(std::string user_id, session::LearnedState learned,
                           const std::vector<std::pair<std::string, CorrectionPattern>>& patterns);

 private:
  // Filled in by the implementation.
};

}  // namespace velt::regulator
