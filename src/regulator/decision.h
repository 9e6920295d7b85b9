// What `decide` returns: continue, a circuit break with its reason and
// suggestion, a scope-drift warning, or a procedural warning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "regulator/correction/correction_pattern.h"
#include "regulator/event.h"

namespace velt::regulator {

// The enumerator values must stay equal to the alternative positions in CircuitBreakReason::value,
// because kind() casts the variant index directly.
enum class CircuitBreakReasonKind : std::uint8_t {
  CostCapReached = 0,
  QualityDeclineNoRecovery = 1,
  RepeatedFailurePattern = 2,  // declared and carried; no check produces it
  RepeatedToolCallLoop = 3,
};

// check_cost_cap fills these with the output-token total, the cap, and the mean of the last three
// qualities, which was below 0.5.
struct CostCapReached {
  std::uint32_t tokens_spent = 0;
  std::uint32_t tokens_cap = 0;
  double mean_quality_last_n = 0.0;
  friend bool operator==(const CostCapReached&, const CostCapReached&) = default;
};

// check_quality_decline sets turns to 3 and mean_delta to the third-newest quality minus the
// newest; for example, 0.5 then 0.3 gives 0.2.
struct QualityDeclineNoRecovery {
  std::uint64_t turns = 0;
  double mean_delta = 0.0;
  friend bool operator==(const QualityDeclineNoRecovery&, const QualityDeclineNoRecovery&) = default;
};

struct RepeatedFailurePattern {
  std::string cluster;
  std::uint64_t failure_count = 0;
  friend bool operator==(const RepeatedFailurePattern&, const RepeatedFailurePattern&) = default;
};

// Holds the newest call's tool and the length of its trailing run, which is at least 5 when
// produced.
struct RepeatedToolCallLoop {
  std::string tool_name;
  std::uint64_t consecutive_count = 0;
  friend bool operator==(const RepeatedToolCallLoop&, const RepeatedToolCallLoop&) = default;
};

struct CircuitBreakReason {
  std::variant<CostCapReached, QualityDeclineNoRecovery, RepeatedFailurePattern, RepeatedToolCallLoop> value;
  CircuitBreakReasonKind kind() const noexcept { return static_cast<CircuitBreakReasonKind>(value.index()); }
  friend bool operator==(const CircuitBreakReason&, const CircuitBreakReason&) = default;
};

// "cost_cap_reached", "quality_decline_no_recovery", "repeated_failure_pattern", "repeated_tool_call_loop".
std::string_view kind_name(CircuitBreakReasonKind kind) noexcept;

// Like the reason kinds, these values mirror the alternative order of Decision::value; reordering
// either one breaks kind() and kind_name.
enum class DecisionKind : std::uint8_t {
  Continue = 0,
  CircuitBreak = 1,
  ScopeDriftWarn = 2,
  LowConfidenceSpans = 3,  // reserved; never produced
  ProceduralWarning = 4,
};

struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};

struct CircuitBreak {
  CircuitBreakReason reason;
  std::string suggestion;
  friend bool operator==(const CircuitBreak&, const CircuitBreak&) = default;
};

// drift_tokens come from list_drift_tokens, and task_tokens is a copy of the task keywords the
// score was measured against.
struct ScopeDriftWarn {
  double drift_score = 0.0;
  std::vector<std::string> drift_tokens;
  std::vector<std::string> task_tokens;
  friend bool operator==(const ScopeDriftWarn&, const ScopeDriftWarn&) = default;
};

struct LowConfidenceSpans {
  std::vector<FragmentSpan> spans;
  friend bool operator==(const LowConfidenceSpans&, const LowConfidenceSpans&) = default;
};

// check_procedural always puts exactly one pattern here, while corrections_prelude_of walks every
// pattern in order.
struct ProceduralWarning {
  std::vector<CorrectionPattern> patterns;
  friend bool operator==(const ProceduralWarning&, const ProceduralWarning&) = default;
};

// The defaulted equality compares the active alternative first, then its fields, so two drift
// warnings with different scores are unequal.
struct Decision {
  std::variant<Continue, CircuitBreak, ScopeDriftWarn, LowConfidenceSpans, ProceduralWarning> value;
  DecisionKind kind() const noexcept { return static_cast<DecisionKind>(value.index()); }
  friend bool operator==(const Decision&, const Decision&) = default;
};

// "continue", "circuit_break", "scope_drift_warn", "low_confidence_spans", "procedural_warning".
std::string_view kind_name(DecisionKind kind) noexcept;

}  // namespace velt::regulator
