// External names of the event kinds.
#include "regulator/event.h"

namespace velt::regulator {

// Gives each kind its fixed external name; the switch has no default, so every enumerator needs
// its own case or it falls through to the line below.
std::string_view kind_name(EventKind kind) noexcept {
  switch (kind) {
    case EventKind::TurnStart: return "turn_start";
    case EventKind::Token: return "token";
    case EventKind::TurnComplete: return "turn_complete";
    case EventKind::Cost: return "cost";
    case EventKind::UserCorrection: return "user_correction";
    case EventKind::QualityFeedback: return "quality_feedback";
    case EventKind::ToolCall: return "tool_call";
    case EventKind::ToolResult: return "tool_result";
  }
  // Reached only for a value outside 0 to 7, such as a raw byte cast to EventKind.
  return "unknown";
}

}  // namespace velt::regulator
