// The implicit-correction window option: accepted values, its error message
// with the number written out in plain decimals, and exact nanosecond rounding.
#include "regulator/correction/correction_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "regulator/plain_decimal.h"
#include "regulator/regulator.h"

namespace velt::regulator {
namespace {

using namespace std::chrono_literals;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Every rejection message is this prefix followed by the value as format_plain_decimal writes it,
// so each case below pairs a value with its expected text.
const std::string PREFIX = "window_secs must be a positive finite number, got ";

// A global clock the tests set and advance by hand; for_user takes read_fake_clock, and each test
// resets fake_now first because the value carries over between tests.
MonotonicInstant fake_now{};
MonotonicInstant read_fake_clock() { return fake_now; }

// The cases fix the format: shortest digits with no exponent, so 1e21 is written in full and
// 5e-324 gets 323 zeros after the point; negative zero keeps its sign, NaN of either sign is plain
// "NaN", and infinities are "inf" and "-inf".
TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {30.0, "30"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {-1e-7, "-0.0000001"},
      {1.5e-5, "0.000015"},
      {1e21, "1000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},  // 2^64: shortest digits 18446744073709552, zero-padded
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {NaN, "NaN"},
      {-NaN, "NaN"},
      {INF, "inf"},
      {-INF, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_plain_decimal(c.value), c.text) << c.text;
}

// Each value is checked both through the regulator option, for the exact message, and through
// window_from_secs directly; 2^64 and 1e300 are refused along with zero, negatives, NaN and
// infinities.
TEST(WindowOption, RejectsAnythingButAPositiveFiniteValueBelow2To64) {
  struct Case {
    double value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {-1e-7, "-0.0000001"},
      {NaN, "NaN"},
      {INF, "inf"},
      {-INF, "-inf"},
      {18446744073709551616.0, "18446744073709552000"},  // 2^64: shortest digits 18446744073709552, zero-padded
      {1e300, "1" + std::string(300, '0')},
  };
  for (const auto& c : cases) {
    auto r = Regulator::for_user("u");
    const auto error = r.with_implicit_correction_window_secs(c.value);
    // ASSERT, because the next line dereferences the optional error.
    ASSERT_TRUE(error.has_value()) << c.written;
    EXPECT_EQ(error->message, PREFIX + c.written);
    EXPECT_FALSE(window_from_secs(c.value).has_value()) << c.written;
  }
}

TEST(WindowOption, FailureLeavesTheRegulatorAsItWas) {
  fake_now = MonotonicInstant{} + 100s;
  auto r = Regulator::for_user("u", &read_fake_clock);
  ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
  // Every failing call comes after a valid 30-second window has been set.
  for (const double bad : {0.0, -2.5, NaN, INF, 18446744073709551616.0}) {
    ASSERT_TRUE(r.with_implicit_correction_window_secs(bad).has_value());
  }
  // The 30-second window is still in force.
  r.on_event(LLMEvent{TurnStart{"redis cache"}});
  r.on_event(LLMEvent{TurnComplete{"answer"}});
  // 20 seconds after the completed answer lies inside 30 seconds, so repeating the topic counts
  // one implicit correction; that count shows the failed calls left the 30-second window in place.
  fake_now += 20s;
  r.on_event(LLMEvent{TurnStart{"redis cache again"}});
  EXPECT_EQ(r.implicit_corrections_count(), 1u);
  EXPECT_EQ(r.cost_cap_tokens(), 10000u);

  // And a regulator without a window stays without one.
  auto plain = Regulator::for_user("u", &read_fake_clock);
  // With no window ever set, even a repeat at the same instant counts nothing.
  ASSERT_TRUE(plain.with_implicit_correction_window_secs(-1.0).has_value());
  plain.on_event(LLMEvent{TurnStart{"redis cache"}});
  plain.on_event(LLMEvent{TurnComplete{"answer"}});
  plain.on_event(LLMEvent{TurnStart{"redis cache again"}});
  EXPECT_EQ(plain.implicit_corrections_count(), 0u);
}

// 6 seconds is inside the first window of 30 but outside the second of 5, so a count of 0 shows
// the later call replaced the earlier one.
TEST(WindowOption, LaterSuccessReplacesTheWindow) {
  fake_now = MonotonicInstant{} + 100s;
  auto r = Regulator::for_user("u", &read_fake_clock);
  ASSERT_FALSE(r.with_implicit_correction_window_secs(30.0).has_value());
  ASSERT_FALSE(r.with_implicit_correction_window_secs(5.0).has_value());
  r.on_event(LLMEvent{TurnStart{"redis cache"}});
  r.on_event(LLMEvent{TurnComplete{"answer"}});
  fake_now += 6s;
  r.on_event(LLMEvent{TurnStart{"redis cache again"}});
  EXPECT_EQ(r.implicit_corrections_count(), 0u);
}

// 1/1024 s is exactly 976562.5 ns and rounds down to the even 976562, while 2929687.5 ns rounds up
// to the even 2929688; 0.99999999995 s is 999999999.95 ns, which rounds to a full second and
// carries as {1, 0}; anything under half a nanosecond, like 4e-10, gives a zero window that is
// still accepted.
TEST(WindowDuration, SecondsRoundToTheNearestNanosecondTiesToEven) {
  struct Case {
    double secs;
    WindowDuration expected;
  };
  const std::vector<Case> cases = {
      {30.0, {30, 0}},
      {1.5, {1, 500'000'000}},
      {0.1, {0, 100'000'000}},
      {1e-9, {0, 1}},
      {1e-7, {0, 100}},
      {4e-10, {0, 0}},
      {6e-10, {0, 1}},
      {1.0 / 1024, {0, 976'562}},      // exactly 976562.5 ns: ties go to even
      {3.0 / 1024, {0, 2'929'688}},    // exactly 2929687.5 ns
      {1.0 + 5.0 / 1024, {1, 4'882'812}},  // exactly 4882812.5 ns past one second
      {0.99999999995, {1, 0}},         // rounding carries into the seconds
      {1e-300, {0, 0}},
      {5e-324, {0, 0}},
      {9223372036854775808.0, {9223372036854775808ull, 0}},
      {18446744073709549568.0, {18446744073709549568ull, 0}},  // the largest double below 2^64
  };
  for (const auto& c : cases) {
    const auto got = window_from_secs(c.secs);
    ASSERT_TRUE(got.has_value()) << c.secs;
    EXPECT_EQ(got->seconds, c.expected.seconds) << c.secs;
    EXPECT_EQ(got->nanoseconds, c.expected.nanoseconds) << c.secs;
  }
}

// The bound is inclusive: an elapsed 2.5 s equals the window and is inside, one nanosecond more is
// outside; negative elapsed time counts as inside, and a zero window admits only zero.
TEST(WindowDuration, ElapsedTimeComparesAtNanosecondPrecision) {
  const WindowDuration window{2, 500'000'000};
  EXPECT_TRUE(within_window(2500ms, window));
  EXPECT_FALSE(within_window(2500ms + 1ns, window));
  EXPECT_TRUE(within_window(-5s, window));
  EXPECT_TRUE(within_window(0ns, WindowDuration{0, 0}));
  EXPECT_FALSE(within_window(1ns, WindowDuration{0, 0}));
  // The largest nanosecond count, about 9.2e9 seconds, is expected to fit inside a window of about
  // 1.8e19 seconds, whose length in nanoseconds no signed 64-bit count can hold.
  EXPECT_TRUE(within_window(std::chrono::nanoseconds::max(), WindowDuration{18446744073709549568ull, 0}));
}

}  // namespace
}  // namespace velt::regulator
