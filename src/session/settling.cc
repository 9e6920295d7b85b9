// Perception passes and the settling loop. The loop works in place on one
// state and keeps only the levels it compares, so the learned maps are never
// copied while a message settles.
#include "session/settling.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "session/clamp.h"

namespace velt::session {
namespace {

using cognition::GateClass;
using cognition::GateResult;
using cognition::Valence;

// The fields that settling blends and compares.
struct SettlingLevels {
  double arousal;
  double alertness;
  double composure;
  double gate_confidence;
  double arousal_change;
  double context_pressure;
  GateClass gate_class;
};

SettlingLevels levels_of(const SessionState& s) noexcept {
  return {s.arousal, s.alertness, s.composure, s.gate.confidence, s.arousal_change, s.context_pressure,
          s.gate.gate_class};
}

// The 0.0 seed keeps the result non-negative; a changed gate class counts as 1.0, far above
// SETTLED_DIFFERENCE, so an iteration that flips the class never settles.
double largest_difference(const SettlingLevels& a, const SettlingLevels& b) noexcept {
  return std::max({0.0, std::abs(a.arousal - b.arousal), std::abs(a.alertness - b.alertness),
                   std::abs(a.composure - b.composure), std::abs(a.gate_confidence - b.gate_confidence),
                   std::abs(a.arousal_change - b.arousal_change), std::abs(a.context_pressure - b.context_pressure),
                   a.gate_class != b.gate_class ? 1.0 : 0.0});
}

double halfway(double next, double before) noexcept { return 0.5 * next + 0.5 * before; }

// Gate class, valence, keywords, volatility and the arousal window are not blended: they keep this
// iteration's values.
void blend_in_place(SessionState& next, const SettlingLevels& before) noexcept {
  next.arousal = halfway(next.arousal, before.arousal);
  next.alertness = halfway(next.alertness, before.alertness);
  next.composure = halfway(next.composure, before.composure);
  next.gate.confidence = halfway(next.gate.confidence, before.gate_confidence);
  next.arousal_change = halfway(next.arousal_change, before.arousal_change);
  next.context_pressure = halfway(next.context_pressure, before.context_pressure);
}

// Population standard deviation, both sums in window order.
double spread_of(const std::vector<double>& values) {
  // Only called with at least two values (perceive_in_place treats one value as zero spread), so n
  // is never zero here. Example: {0.2, 0.4} has mean 0.3, squares 0.02, 0.02 / 2 = 0.01, spread
  // 0.1.
  const auto n = static_cast<double>(values.size());
  double sum = 0.0;
  for (const double x : values) sum += x;
  const double mean = sum / n;
  double squares = 0.0;
  for (const double x : values) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / n);
}

}  // namespace

// Example: arousal 0.5 positive gives 0.45; 0.9 negative gives 1.035 before clamping.
double effective_arousal(double arousal, Valence valence) noexcept {
  double factor = 1.0;
  if (valence == Valence::Positive) factor = 0.9;
  if (valence == Valence::Negative) factor = 1.15;
  return clamp_unit(arousal * factor);
}

// The weight is 0.3 or 0.6, so the min never bites; memory adds 0.15 or 0.3 and the recap 0.2 from
// turn_count 20 on, so the sum is at most 0.5 (turn 20 mentioning "earlier": 0.3 + 0.2).
double context_pressure_of(const MessageReading& message, std::uint64_t turn_count) noexcept {
  double memory_weight = 0.3;
  if (message.recalls_earlier_context) memory_weight += 0.3;
  memory_weight = std::min(memory_weight, 1.0);
  const double memory_score = memory_weight * 0.5;
  const double recap_score = turn_count >= 20 ? 0.4 * 0.5 : 0.0;
  return clamp_unit(memory_score + recap_score);
}

void perceive_in_place(SessionState& s, const MessageReading& message) {
  const double a = message.appraisal.arousal;
  // The steps that may allocate come first, so a failure leaves the levels untouched.
  s.message_keywords = message.keywords;
  // The change is measured against the arousal the state holds now; during settling that is the
  // blended value of the previous iteration, and each iteration pushes one more change, so one
  // message can fill several window slots.
  const double change = clamp_unit(std::abs(a - s.arousal));
  s.arousal_changes.push_back(change);
  // Drops the oldest change so the window holds at most AROUSAL_WINDOW entries.
  if (s.arousal_changes.size() > AROUSAL_WINDOW) s.arousal_changes.erase(s.arousal_changes.begin());

  double alertness = 0.3;
  double composure_step = 0.05;
  if (a >= 0.6) {
    alertness = 0.8;
    composure_step = -0.1;
  } else if (a >= 0.3) {
    alertness = 0.55;
    composure_step = -0.05;
  }
  s.composure = clamp_unit(s.composure + composure_step);
  s.alertness = alertness;
  s.arousal_change = change;
  // A single change has no spread, so volatility starts at 0.
  s.volatility = s.arousal_changes.size() == 1 ? 0.0 : clamp_unit(spread_of(s.arousal_changes));
  s.arousal = a;
  s.valence = message.appraisal.valence;
}

void settle_in_place(SessionState& state, const MessageReading& message, GainControl& gain,
                     std::uint64_t turn_count) {
  // The context pressure and the gate's reading of the text are the same in every iteration.
  const double pressure = context_pressure_of(message, turn_count);
  std::optional<SettlingLevels> previous_iteration;
  // The first iteration has nothing to compare with, so a message always takes at least two
  // iterations and at most MAX_SETTLING_ITERATIONS.
  for (int iteration = 1;; ++iteration) {
    const SettlingLevels before = levels_of(state);
    // Taken before perception: the gate carries over the previous iteration's verdict, whose
    // confidence is already blended.
    const GateResult previous_gate = state.gate;
    perceive_in_place(state, message);
    const double gate_arousal = effective_arousal(state.arousal, state.valence);
    const GateResult gate = cognition::amplify_carry_over(
        cognition::classify_base(message.gate_text_result, gate_arousal), gate_arousal, previous_gate);
    // The gain control sees this iteration's unblended arousal and gate confidence, once per
    // iteration, so its tick advances two to five times per message.
    update_gain(gain, state.arousal, state.quality_surprise, gate.confidence);
    state.gate = gate;
    state.context_pressure = pressure;

    // Settledness compares the iterations' own results, before blending.
    const SettlingLevels reached = levels_of(state);
    const bool settled = previous_iteration && largest_difference(reached, *previous_iteration) < SETTLED_DIFFERENCE;
    previous_iteration = reached;
    // Blending comes after the levels are recorded, so the next iteration starts from the halfway
    // values while settledness still compares raw results.
    blend_in_place(state, before);
    if (settled || iteration == MAX_SETTLING_ITERATIONS) return;
  }
}

}  // namespace velt::session
