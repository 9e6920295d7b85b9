// OpenTelemetry GenAI spans, given as JSON text, become the equivalent events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"
#include "json/value.h"
#include "regulator/event.h"

namespace velt::regulator::otel {

// Token counts larger than a "cost" event can hold are capped here rather than
// wrapped, so a huge reported usage can never pass for a small one.
constexpr std::uint32_t MAX_TOKEN_COUNT = 4294967295u;

// Parses one JSON value and translates it; a syntax error is the only failure.
json::Result<std::vector<LLMEvent>> read_span_events(std::string_view json_text);

// The events a parsed span describes: "turn_start", "turn_complete" and "cost"
// (each at most once, each only if found), then per "gen_ai.tool.message"
// event its "tool_call" before its "tool_result". Never fails: whatever is
// missing, of another type or unknown is skipped.
std::vector<LLMEvent> events_from_span(const json::Value& span);

// The "content" of the first span event with this exact name whose
// attributes are an object and whose content is a string.
std::optional<std::string> first_event_content(json::Items events, std::string_view name);

}  // namespace velt::regulator::otel
