// The gain-control step.
#include "session/gain_control.h"

#include "session/clamp.h"

namespace velt::session {

void update_gain(GainControl& gain, double arousal, double quality_surprise, double gate_confidence) noexcept {
  if (arousal >= 0.35) gain.gain_mode = GainMode::Phasic;
  const double u = clamp_unit(0.15 * quality_surprise + gate_confidence);
  gain.tick += 1;  // unsigned: wraps at 2^32
  gain.utility = 0.35 * u + 0.65 * gain.utility;
  // Both switches read the mode as the arousal test left it.
  if (u < 0.4 && gain.gain_mode != GainMode::Tonic && gain.utility <= 0.3) {
    gain.gain_mode = GainMode::Tonic;
  } else if (u > 0.85 && gain.gain_mode != GainMode::Phasic && gain.utility >= 0.7) {
    gain.gain_mode = GainMode::Phasic;
  }
}

}  // namespace velt::session
