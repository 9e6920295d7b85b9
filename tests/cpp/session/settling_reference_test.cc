// The session reads each message's text once and reuses the reading in every
// perception pass. This checks that against a plain rendering of the turn
// pipeline that recomputes everything from the text in every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cognition/detector/detector.h"
#include "cognition/emotional/appraisal.h"
#include "cognition/thalamic_gate/thalamic_gate.h"
#include "session/cognitive_session.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "perception_support.h"

namespace velt::session {
namespace {

using cognition::GateResult;
using cognition::Valence;

// A NaN x comes out as lo, since std::max(NaN, lo) would return the NaN; infinities clamp to the
// bounds.
double reference_clamp(double x, double lo, double hi) {
  // max and min that ignore a NaN operand
  const double low = std::isnan(x) ? lo : std::max(x, lo);
  return std::min(low, hi);
}

// The plain pipeline: every pass appraises, extracts keywords and classifies anew.
class ReferenceSession {
 public:
  // Both the first perception and the settling passes read turn_count before it is incremented, so
  // pressure sees the number of earlier messages.
  void process_message(const std::string& text) {
    state = perceive(state, text);
    state = settle(state, text);
    ++turn_count;
  }

  void process_response(const std::string& text, double quality) {
    // A NaN or infinite quality leaves everything unchanged, including the expectation and the
    // surprise.
    if (std::isnan(quality) || std::isinf(quality)) return;
    // Surprise is taken against the expectation before it moves. The expectation then moves a
    // quarter of the way to the rating and is clamped, while the success averages below take the
    // rating unclamped.
    state.quality_surprise = quality - state.expected_quality;
    state.expected_quality = reference_clamp(0.25 * quality + 0.75 * state.expected_quality, 0.0, 1.0);
    const auto strategy = cognition::detect_response_strategy(text);
    // The cluster comes from the last message's keywords. An empty cluster skips learning but
    // keeps the expectation update above.
    const std::string cluster = cognition::topic_cluster_of(state.message_keywords);
    if (cluster.empty()) return;
    const double v = state.volatility;
    // These are the same volatility bands as learning_rate; a NaN volatility fails both tests and
    // gets 0.25.
    const double alpha = v > 0.5 ? 0.375 : (v < 0.2 ? 0.15 : 0.25);
    auto update = [&](SuccessEntry& e) {
      e.success_rate = (1 - alpha) * e.success_rate + alpha * quality;
      e.count = e.count + 1;
    };
    update(state.response_success[cluster]);
    // Entries are created on first use; strategy entries are keyed by the strategy's name string.
    if (strategy) update(state.response_strategies[cluster][std::string(cognition::strategy_name(*strategy))]);
  }

  SessionState state;
  // The gain is shared by every settling pass, so it is updated once per pass rather than once per
  // message.
  GainControl gain;
  std::uint64_t turn_count = 0;

 private:
  // Alertness and the composure step follow raw arousal: below 0.3 gives 0.3 and +0.05, from 0.3
  // gives 0.55 and -0.05, and from 0.6 gives 0.8 and -0.1. Each call appends one arousal change,
  // so settling passes also push into the window.
  static SessionState perceive(const SessionState& s, const std::string& text) {
    SessionState next = s;
    const cognition::Appraisal appraisal = cognition::appraise_emotion(text);
    const double a = appraisal.arousal;
    double level = 0.3, step = 0.05;
    if (a >= 0.6) {
      level = 0.8;
      step = -0.1;
    } else if (a >= 0.3) {
      level = 0.55;
      step = -0.05;
    }
    next.composure = reference_clamp(s.composure + step, 0.0, 1.0);
    next.alertness = level;
    next.message_keywords = cognition::extract_keywords(text);
    // The change is measured against the incoming arousal, which in settling passes is already a
    // blend.
    const double change = reference_clamp(std::fabs(a - s.arousal), 0.0, 1.0);
    next.arousal_change = change;
    next.arousal_changes.push_back(change);
    // Erasing at six keeps the last five changes.
    if (next.arousal_changes.size() == 6) next.arousal_changes.erase(next.arousal_changes.begin());
    const auto& xs = next.arousal_changes;
    if (xs.size() == 1) {
      next.volatility = 0.0;
    } else {
      double sum = 0.0;
      for (double x : xs) sum += x;
      const double mean = sum / static_cast<double>(xs.size());
      double var = 0.0;
      for (double x : xs) var += (x - mean) * (x - mean);
      // Volatility is the population standard deviation of the window; for example, changes 0 and
      // 0.6 give mean 0.3 and sqrt(0.09) = 0.3.
      next.volatility = reference_clamp(std::sqrt(var / static_cast<double>(xs.size())), 0.0, 1.0);
    }
    next.arousal = a;
    next.valence = appraisal.valence;
    return next;
  }

  // Negative valence scales arousal by 1.15 and positive by 0.9, then the result is clamped; 0.35
  // becomes 0.4025 or 0.315.
  static double effective_arousal(double a, Valence v) {
    const double f = v == Valence::Positive ? 0.9 : (v == Valence::Negative ? 1.15 : 1.0);
    return reference_clamp(a * f, 0.0, 1.0);
  }

  // The base weight of 0.3 rises to 0.6 when the lowered text contains "before", "earlier" or
  // "previous" anywhere, even inside a longer word. The result is half the weight, plus 0.2 once
  // turns reach 20, so the largest result is 0.5.
  static double pressure(const std::string& text, std::uint64_t turns) {
    // Invalid UTF-8 is repaired before lower-casing.
    const text::Utf8Text valid(text);
    const std::string lowered = text::lower_case(valid.view());
    double weight = 0.3;
    if (lowered.find("before") != std::string::npos || lowered.find("earlier") != std::string::npos ||
        lowered.find("previous") != std::string::npos)
      weight += 0.3;
    weight = std::min(weight, 1.0);
    return reference_clamp(weight * 0.5 + (turns >= 20 ? 0.4 * 0.5 : 0.0), 0.0, 1.0);
  }

  static SessionState blend(const SessionState& s2, const SessionState& s0) {
    // Only these six fields are averaged; keywords, volatility, valence, gate class and the change
    // window come from the newer state.
    SessionState out = s2;
    out.arousal = 0.5 * s2.arousal + 0.5 * s0.arousal;
    out.alertness = 0.5 * s2.alertness + 0.5 * s0.alertness;
    out.composure = 0.5 * s2.composure + 0.5 * s0.composure;
    out.gate.confidence = 0.5 * s2.gate.confidence + 0.5 * s0.gate.confidence;
    out.arousal_change = 0.5 * s2.arousal_change + 0.5 * s0.arousal_change;
    out.context_pressure = 0.5 * s2.context_pressure + 0.5 * s0.context_pressure;
    return out;
  }

  // At least two passes run, since the first has nothing to compare with, and at most five. Each
  // pass perceives from the running blend, classifies with the blend's gate as context and moves
  // the gain.
  SessionState settle(SessionState s0, const std::string& text) {
    std::optional<SessionState> prev;
    int iterations = 0;
    while (true) {
      const SessionState s1 = perceive(s0, text);
      const GateResult g = cognition::classify_message(
          cognition::GateInput{text, effective_arousal(s1.arousal, s1.valence), s0.gate});
      // The gain sees raw arousal, not the valence-adjusted value the gate gets.
      update_gain(gain, s1.arousal, s1.quality_surprise, g.confidence);
      SessionState s2 = s1;
      s2.gate = g;
      s2.context_pressure = pressure(text, turn_count);
      ++iterations;
      if (prev) {
        // A changed gate class counts as a difference of 1.0, so it always blocks convergence.
        const double d = std::max({0.0, std::fabs(s2.arousal - prev->arousal),
                                   std::fabs(s2.alertness - prev->alertness),
                                   std::fabs(s2.composure - prev->composure),
                                   std::fabs(s2.gate.confidence - prev->gate.confidence),
                                   std::fabs(s2.arousal_change - prev->arousal_change),
                                   std::fabs(s2.context_pressure - prev->context_pressure),
                                   s2.gate.gate_class != prev->gate.gate_class ? 1.0 : 0.0});
        // On convergence, the result blends this pass with the state it started from.
        if (d < 0.01) return blend(s2, s0);
      }
      prev = s2;
      s0 = blend(s2, s0);
      // The fifth pass's blend is returned whether or not it converged.
      if (iterations == 5) return s0;
    }
  }
};

struct Turn {
  std::string message;
  std::optional<std::string> response;  // rated after the message when present
  // The quality is ignored unless there is a response.
  double quality = 0.0;
};

TEST(SessionSettling, ReadingTheTextOnceMatchesRecomputingEveryPass) {
  // The turns include invalid UTF-8, an empty message, ratings outside [0, 1] and a NaN rating.
  const std::vector<Turn> conversation = {
      {"hello there", std::nullopt},
      {"This is TERRIBLE!!! Nothing works.", "1. Restart the service.\n2. Check the logs.\n", 0.2},
      {"this is awful!", std::nullopt},  // urgency carries over: effective arousal 0.35 x 1.15
      {"ok", std::nullopt},              // but not at arousal 0
      {"AMAZING, it finally works!", "Great to hear.", 1.0},
      {"I'm not frustrated, just curious.", std::nullopt},
      {"Spent hours on this and still can't get the docker deploy to work???", "Which error do you see?", 0.6},
      {"FIX IT NOW!!! The build is failing and the deadline is today...", std::nullopt},
      {"thanks!", "You're welcome.", 0.9},
      {"As I said earlier, the previous approach broke the database migration", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe broken \xc3", "## Plan\n- one\n- two\n", -0.5},
      {"\xf0\x9f\x91\x8d", std::nullopt},
      {"Actually, I meant the other file", "```\ncode\n```", 0.3},
      {"why? how? what? this is so confusing and weird", std::nullopt},
      {"finally fixed this awful mess", "Done.", 2.0},
      {"Could you explain the kubernetes scheduler and the ingress controller in detail, please?", "Sure.", 0.7},
      {"I am worried, struggling, overwhelmed, anxious and stuck!!", std::nullopt},
      {"ok", std::nullopt},
      {"nice", "Yes.", std::numeric_limits<double>::quiet_NaN()},
      {"PLEASE LOOK AT THIS", std::nullopt},
      {"what happened before", "It failed.", 0.1},
      {"hello there", std::nullopt},  // the 22nd and later messages add the recap layer
      {"This is TERRIBLE!!! Nothing works.", std::nullopt},
      {"calm down, all good now", "Good.", 0.95},
  };

  CognitiveSession session;
  ReferenceSession reference;
  // The second round carries over state, gain and turn count, so every message in it gets the late
  // pressure bonus.
  for (int round = 0; round < 2; ++round) {
    for (const Turn& turn : conversation) {
      session.process_message(turn.message);
      reference.process_message(turn.message);
      if (turn.response) {
        session.process_response(*turn.response, turn.quality);
        reference.process_response(*turn.response, turn.quality);
      }
      // Doubles are compared exactly, so the session must do the same arithmetic in the same
      // order; ASSERT stops at the first differing turn.
      ASSERT_EQ(session.state(), reference.state) << turn.message;
      ASSERT_EQ(session.gain(), reference.gain) << turn.message;
      ASSERT_EQ(session.turn_count(), reference.turn_count) << turn.message;
    }
  }
  // The conversation went through every gain mode change it can reach on its own.
  EXPECT_NE(session.gain_mode(), GainMode::Neutral);
}

}  // namespace
}  // namespace velt::session
