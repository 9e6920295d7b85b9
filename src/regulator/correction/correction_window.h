// The implicit-correction window: a duration of whole seconds plus
// nanoseconds, built from a number of seconds, and the retry test against it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace velt::regulator {

struct WindowDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
  // Lexicographic: seconds, then nanoseconds.
  friend auto operator<=>(const WindowDuration&, const WindowDuration&) = default;
};

// The duration of a finite, positive number of seconds, rounded to the nearest
// nanosecond (ties to even); absent for anything else and from 2^64 seconds on.
std::optional<WindowDuration> window_from_secs(double window_secs) noexcept;

// "window_secs must be a positive finite number, got {window_secs}".
std::string window_error_message(double window_secs);

// True when `elapsed` is at most the window; a negative elapsed time counts as zero.
bool within_window(std::chrono::nanoseconds elapsed, WindowDuration window) noexcept;

}  // namespace velt::regulator
