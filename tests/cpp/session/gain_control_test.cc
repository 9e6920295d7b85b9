// Gain control: the utility average, the tick, and the mode switches.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "session/gain_control.h"

namespace velt::session {
namespace {

// Default utility is 0.5 and the step input here is u = 0.15 * 0 + 0.95 = 0.95, so each call moves
// utility 35% of the way toward 0.95. The first call reaches 0.6575 and leaves the mode Neutral;
// the second reaches 0.759875 and turns it Phasic.
TEST(UpdateGain, HighConfidenceRaisesUtilityUntilPhasic) {
  GainControl gain;
  update_gain(gain, 0.1, 0.0, 0.95);
  EXPECT_EQ(gain.utility, 0.35 * 0.95 + 0.65 * 0.5);
  EXPECT_DOUBLE_EQ(gain.utility, 0.6575);
  EXPECT_EQ(gain.gain_mode, GainMode::Neutral);
  EXPECT_EQ(gain.tick, 1u);

  update_gain(gain, 0.1, 0.0, 0.95);
  EXPECT_EQ(gain.utility, 0.35 * 0.95 + 0.65 * (0.35 * 0.95 + 0.65 * 0.5));
  EXPECT_DOUBLE_EQ(gain.utility, 0.759875);
  EXPECT_EQ(gain.gain_mode, GainMode::Phasic);
  EXPECT_EQ(gain.tick, 2u);
}

// Surprise 0 and confidence 0.5 give u = 0.5, so a 0.5 utility stays at 0.5 and only arousal can
// change the mode. 0.35 sets Phasic from Neutral or Tonic alike, while 0.3499 leaves the mode as
// it was.
TEST(UpdateGain, ArousalFromThresholdSetsPhasicAtOnce) {
  const struct {
    GainMode from;
    double arousal;
    GainMode expected;
  } cases[] = {
      {GainMode::Neutral, 0.35, GainMode::Phasic},
      {GainMode::Tonic, 0.35, GainMode::Phasic},
      {GainMode::Tonic, 1.0, GainMode::Phasic},
      {GainMode::Neutral, 0.3499, GainMode::Neutral},
      {GainMode::Tonic, 0.3499, GainMode::Tonic},
  };
  for (const auto& c : cases) {
    // Fields in order: utility, tick, mode.
    GainControl gain{0.5, 0, c.from};
    update_gain(gain, c.arousal, 0.0, 0.5);
    EXPECT_EQ(gain.gain_mode, c.expected) << c.arousal;
  }
}

TEST(UpdateGain, StronglyNegativeSurpriseLeadsToTonic) {
  GainControl gain;
  // u = clamp(0.15 * -3 + 0.5) = 0.05.
  update_gain(gain, 0.0, -3.0, 0.5);
  // 0.35 * 0.05 + 0.65 * 0.5 = 0.3425; the next call gives 0.0175 + 0.65 * 0.3425 = 0.240125,
  // which turns the mode Tonic.
  const double first = 0.35 * (0.15 * -3.0 + 0.5) + 0.65 * 0.5;
  EXPECT_EQ(gain.utility, first);
  EXPECT_EQ(gain.gain_mode, GainMode::Neutral);  // utility still above 0.3
  update_gain(gain, 0.0, -3.0, 0.5);
  EXPECT_EQ(gain.utility, 0.35 * (0.15 * -3.0 + 0.5) + 0.65 * first);
  EXPECT_EQ(gain.gain_mode, GainMode::Tonic);

  // Back to Phasic through a high utility, without any arousal.
  for (int i = 0; i < 10 && gain.gain_mode == GainMode::Tonic; ++i) update_gain(gain, 0.0, 0.0, 0.95);
  // With u = 0.95, each step closes 35% of the gap to 0.95, so utility climbs until it sets Phasic
  // within the ten calls.
  EXPECT_EQ(gain.gain_mode, GainMode::Phasic);
  EXPECT_GE(gain.utility, 0.7);
}

TEST(UpdateGain, SwitchesReadTheModeLeftByTheArousalTest) {
  // Arousal sets Phasic first; the low utility then still switches to Tonic.
  GainControl gain{0.2, 7, GainMode::Neutral};
  // Surprise -4 gives u = clamp(-0.6 + 0.5) = 0, so utility drops to 0.65 * 0.2 = 0.13. That is
  // low enough to override the Phasic mode set by arousal 0.9.
  update_gain(gain, 0.9, -4.0, 0.5);
  EXPECT_EQ(gain.gain_mode, GainMode::Tonic);
  EXPECT_EQ(gain.utility, 0.35 * 0.0 + 0.65 * 0.2);
  EXPECT_EQ(gain.tick, 8u);
}

TEST(UpdateGain, ModeNeverReturnsToNeutral) {
  GainControl gain;
  update_gain(gain, 0.5, 0.0, 0.5);
  ASSERT_EQ(gain.gain_mode, GainMode::Phasic);
  // With u = 0.5, utility stays at exactly 0.5, and arousal 0 sets nothing, so no switch fires and
  // Phasic is kept.
  for (int i = 0; i < 50; ++i) update_gain(gain, 0.0, 0.0, 0.5);
  EXPECT_EQ(gain.gain_mode, GainMode::Phasic);
}

TEST(UpdateGain, ClampsTheStepInput) {
  const struct {
    double surprise;
    double confidence;
    double u;
  } cases[] = {
      {2.0, 0.95, 1.0},                                      // above 1
      {-10.0, 0.5, 0.0},                                     // below 0
      {std::numeric_limits<double>::quiet_NaN(), 0.5, 0.0},  // NaN clamps to the lower bound
      {0.4, 0.7, 0.15 * 0.4 + 0.7},
  };
  for (const auto& c : cases) {
    GainControl gain;
    update_gain(gain, 0.0, c.surprise, c.confidence);
    // Only the first step is checked: utility is 0.35 * u + 0.65 * 0.5, with u clamped to [0, 1];
    // the last case gives u = 0.76.
    EXPECT_EQ(gain.utility, 0.35 * c.u + 0.65 * 0.5) << c.surprise;
  }
}

TEST(UpdateGain, TickWrapsAround) {
  GainControl gain{0.5, std::numeric_limits<std::uint32_t>::max(), GainMode::Neutral};
  update_gain(gain, 0.0, 0.0, 0.5);
  // tick is unsigned 32-bit, so incrementing its maximum wraps to 0.
  EXPECT_EQ(gain.tick, 0u);
}

}  // namespace
}  // namespace velt::session
