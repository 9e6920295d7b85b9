// External names of the gain modes.
#include "session/learned_state.h"

namespace velt::session {

std::string_view gain_mode_name(GainMode mode) noexcept {
  switch (mode) {
    case GainMode::Phasic: return "phasic";
    case GainMode::Tonic: return "tonic";
    case GainMode::Neutral: return "neutral";
  }
  return "neutral";
}

}  // namespace velt::session
