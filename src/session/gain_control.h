// Gain control: an exponential moving average of how well the gate's confidence
// and the quality surprise hold up, and the gain mode it switches.
#pragma once

#include <cstdint>

#include "session/learned_state.h"

namespace velt::session {

struct GainControl {
  double utility = 0.5;  // not persisted
  std::uint32_t tick = 0;  // steps run over the session's life, wrapping at 2^32
  GainMode gain_mode = GainMode::Neutral;
  friend bool operator==(const GainControl&, const GainControl&) = default;
};

// One step, run once per settling iteration. The mode never returns to
// Neutral by itself: only an import sets it again.
void update_gain(GainControl& gain, double arousal, double quality_surprise, double gate_confidence) noexcept;

}  // namespace velt::session
