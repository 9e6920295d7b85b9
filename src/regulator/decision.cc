// External names of the decision and circuit-break reason kinds.
#include "regulator/decision.h"

namespace velt::regulator {

// Maps each reason kind to its external name. A value outside the four enumerators, reachable only
// through a cast, falls through to "unknown".
std::string_view kind_name(CircuitBreakReasonKind kind) noexcept {
  switch (kind) {
    case CircuitBreakReasonKind::CostCapReached: return "cost_cap_reached";
    case CircuitBreakReasonKind::QualityDeclineNoRecovery: return "quality_decline_no_recovery";
    case CircuitBreakReasonKind::RepeatedFailurePattern: return "repeated_failure_pattern";
    case CircuitBreakReasonKind::RepeatedToolCallLoop: return "repeated_tool_call_loop";
  }
  return "unknown";
}

// The same scheme applies to decision kinds, including the name for the reserved low-confidence
// kind. Out-of-range values also give "unknown".
std::string_view kind_name(DecisionKind kind) noexcept {
  switch (kind) {
    case DecisionKind::Continue: return "continue";
    case DecisionKind::CircuitBreak: return "circuit_break";
    case DecisionKind::ScopeDriftWarn: return "scope_drift_warn";
    case DecisionKind::LowConfidenceSpans: return "low_confidence_spans";
    case DecisionKind::ProceduralWarning: return "procedural_warning";
  }
  return "unknown";
}

}  // namespace velt::regulator
