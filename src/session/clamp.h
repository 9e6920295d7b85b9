// The session's clamp: a NaN input yields the lower bound, so that no NaN can
// enter the session's levels or its learned averages through a clamp.
#pragma once

namespace velt::session {

constexpr double clamp(double x, double lo, double hi) noexcept {
  if (!(x >= lo)) return lo;  // also catches NaN
  return x > hi ? hi : x;
}

constexpr double clamp_unit(double x) noexcept { return clamp(x, 0.0, 1.0); }

}  // namespace velt::session
