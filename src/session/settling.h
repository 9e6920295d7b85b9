// How one user message moves the session's state: a perception pass, the
// context pressure, and the settling loop that repeats perception, gate and
// gain-control steps until the levels stop moving (two to five iterations).
#pragma once

#include <cstdint>
#include <string_view>

#include "session/gain_control.h"
#include "session/message_reading.h"
#include "session/session_state.h"

namespace velt::session {

constexpr int MAX_SETTLING_ITERATIONS = 5;
constexpr double SETTLED_DIFFERENCE = 0.01;

// The arousal the gate sees: damped for a positive tone, amplified for a negative one.
double effective_arousal(double arousal, cognition::Valence valence) noexcept;

// The pressure of the context layers on a message: memory (more when the
// message refers to earlier exchanges) plus a recap layer from the 21st message on.
double context_pressure_of(const MessageReading& message, std::uint64_t turn_count) noexcept;

// One perception pass: levels, keywords, arousal change and volatility.
void perceive_in_place(SessionState& state, const MessageReading& message);

// Settles the state on a message, stepping the gain control once per iteration;
// each iteration's levels are blended halfway with those it started from
// (arousal, alertness, composure, gate confidence, arousal change, context pressure).
// `turn_count` is the number of messages completed before this one.
void settle_in_place(SessionState& state, const MessageReading& message, GainControl& gain, std::uint64_t turn_count);

}  // namespace velt::session
