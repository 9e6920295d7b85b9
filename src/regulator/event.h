// The regulator's one input vocabulary: an event value of eight kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velt::regulator {

// The order numbers the kinds 0 to 7 and matches the variant's alternatives.
enum class EventKind : std::uint8_t {
  TurnStart = 0,
  Token = 1,
  TurnComplete = 2,
  Cost = 3,
  UserCorrection = 4,
  QualityFeedback = 5,
  ToolCall = 6,
  ToolResult = 7,
};

struct TurnStart {
  std::string user_message;
  friend bool operator==(const TurnStart&, const TurnStart&) = default;
};

struct Token {
  std::string token;
  double logprob = 0.0;
  std::uint64_t index = 0;
  friend bool operator==(const Token&, const Token&) = default;
};

struct TurnComplete {
  std::string full_response;
  friend bool operator==(const TurnComplete&, const TurnComplete&) = default;
};

struct Cost {
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint32_t wallclock_ms = 0;
  std::optional<std::string> provider;
  friend bool operator==(const Cost&, const Cost&) = default;
};

struct UserCorrection {
  std::string correction_message;
  bool corrects_last = false;
  friend bool operator==(const UserCorrection&, const UserCorrection&) = default;
};

// A pair of offsets into a response; carried, never interpreted.
struct FragmentSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const FragmentSpan&, const FragmentSpan&) = default;
};

struct QualityFeedback {
  double quality = 0.0;
  std::optional<std::vector<FragmentSpan>> fragment_spans;
  // Bitwise-minded equality is not needed: NaN qualities compare unequal, like the values themselves.
  friend bool operator==(const QualityFeedback&, const QualityFeedback&) = default;
};

struct ToolCall {
  std::string tool_name;
  std::optional<std::string> args_json;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  std::string tool_name;
  bool success = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_summary;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct LLMEvent {
  using Payload = std::variant<TurnStart, Token, TurnComplete, Cost, UserCorrection, QualityFeedback, ToolCall, ToolResult>;
  Payload payload;

  EventKind kind() const noexcept { return static_cast<EventKind>(payload.index()); }
  friend bool operator==(const LLMEvent&, const LLMEvent&) = default;
};

// "turn_start", "token", "turn_complete", "cost", "user_correction",
// "quality_feedback", "tool_call", "tool_result" ("unknown" beyond these).
std::string_view kind_name(EventKind kind) noexcept;
inline std::string_view kind_name(const LLMEvent& event) noexcept { return kind_name(event.kind()); }

}  // namespace velt::regulator
