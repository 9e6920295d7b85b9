// Exact seconds-to-duration conversion: the double's binary value is split
// into whole seconds and a fraction that is rounded to nanoseconds without
// any intermediate floating-point rounding.
#include "regulator/correction/correction_window.h"

#include <bit>
#include <cmath>
#include <string>

#include "regulator/plain_decimal.h"

namespace velt::regulator {
namespace {

constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr double TWO_POW_64 = 18446744073709551616.0;
// 128-bit arithmetic keeps the nanosecond rounding exact (GCC and Clang extension).
__extension__ typedef unsigned __int128 Uint128;

}  // namespace

std::optional<WindowDuration> window_from_secs(double window_secs) noexcept {
  if (!std::isfinite(window_secs) || !(window_secs > 0.0) || window_secs >= TWO_POW_64) return std::nullopt;

  // window_secs = mantissa * 2^exponent exactly.
  const auto bits = std::bit_cast<std::uint64_t>(window_secs);
  const auto biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction_bits = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t mantissa = biased_exponent == 0 ? fraction_bits : fraction_bits | (std::uint64_t{1} << 52);
  const int exponent = (biased_exponent == 0 ? 1 : biased_exponent) - 1075;

  if (exponent >= 0) return WindowDuration{mantissa << exponent, 0};  // below 2^64, so at most 11 shifts

  const int shift = -exponent;
  // With more than 120 fraction bits the value is below 2^-67 s: zero nanoseconds.
  if (shift > 120) return WindowDuration{0, 0};
  std::uint64_t seconds = shift >= 64 ? 0 : mantissa >> shift;
  const Uint128 one = 1;
  const Uint128 fraction = shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
  // fraction < 2^53 and 10^9 < 2^30, so the product fits in 83 bits.
  const Uint128 scaled = fraction * NANOS_PER_SECOND;
  auto nanos = static_cast<std::uint64_t>(scaled >> shift);
  const Uint128 remainder = scaled & ((one << shift) - 1);
  const Uint128 half = one << (shift - 1);
  if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
  if (nanos == NANOS_PER_SECOND) {
    ++seconds;
    nanos = 0;
  }
  return WindowDuration{seconds, static_cast<std::uint32_t>(nanos)};
}

std::string window_error_message(double window_secs) {
  return "window_secs must be a positive finite number, got " + format_plain_decimal(window_secs);
}

bool within_window(std::chrono::nanoseconds elapsed, WindowDuration window) noexcept {
  const auto count = elapsed.count();
  if (count <= 0) return true;
  const auto nanos = static_cast<std::uint64_t>(count);
  const WindowDuration as_duration{nanos / NANOS_PER_SECOND, static_cast<std::uint32_t>(nanos % NANOS_PER_SECOND)};
  return as_duration <= window;
}

}  // namespace velt::regulator
