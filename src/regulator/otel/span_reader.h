// OpenTelemetry GenAI spans, given as JSON text, become the equivalent events.
#pragma once

#include <string_view>
#include <vector>

#include "json/result.h"
#include "regulator/event.h"

namespace velt::regulator::otel {

// Parses one JSON value and translates it; a syntax error is the only failure.
json::Result<std::vector<LLMEvent>> read_span_events(std::string_view json_text);

}  // namespace velt::regulator::otel
