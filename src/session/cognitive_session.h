// The per-user cognitive session: perceives each user message, settles its
// state, and learns from each rated response how well each topic cluster and
// response strategy does. What it learns leaves it as a LearnedState.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/gain_control.h"
#include "session/learned_state.h"
#include "session/message_reading.h"
#include "session/session_state.h"

namespace velt::session {

class CognitiveSession {
 public:
  CognitiveSession() = default;

  // A user message arrived: one perception pass against the previous message,
  // then settling. Accepts any text, empty or not valid UTF-8 included.
  void process_message(std::string_view text);
  // The same for a message already read (read_message), so that a caller who
  // needs the message's keywords too reads it once.
  void process_message(const MessageReading& message);

  // A response was rated. A NaN or infinite quality changes nothing; the rating
  // is filed under the topic cluster of the last user message.
  void process_response(std::string_view text, double quality);

  // The learned statistics with the gain control's tick and mode.
  LearnedState export_learned() const;
  // Replaces the learned statistics, tick and mode; everything else stays.
  void import_learned(LearnedState learned);

  const SessionState& state() const noexcept { return state_; }
  const GainControl& gain() const noexcept { return gain_; }
  std::uint32_t tick() const noexcept { return gain_.tick; }
  GainMode gain_mode() const noexcept { return gain_.gain_mode; }
  double utility() const noexcept { return gain_.utility; }
  // Completed process_message calls.
  std::uint64_t turn_count() const noexcept { return turn_count_; }

 private:
  SessionState state_;
  GainControl gain_;
  std::uint64_t turn_count_ = 0;
};

}  // namespace velt::session
