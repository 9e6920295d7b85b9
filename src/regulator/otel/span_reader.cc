// Translation of one GenAI span into events: user and assistant messages, the
// token usage of the call, and each tool invocation with its outcome.
#include "regulator/otel/span_reader.h"

#include <algorithm>

#include "json/reader.h"
#include "json/writer.h"

namespace velt::regulator::otel {

namespace {

constexpr std::string_view USER_MESSAGE = "gen_ai.user.message";
constexpr std::string_view ASSISTANT_MESSAGE = "gen_ai.assistant.message";
constexpr std::string_view TOOL_MESSAGE = "gen_ai.tool.message";
// Span timestamps are in nanoseconds, and integer division truncates: a 2,999,999 ns call counts
// as 2 ms.
constexpr std::uint64_t NANOS_PER_MILLI = 1'000'000;

// A member that is an integer written without fraction or exponent, 0 to 2^64-1.
std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
  // A missing member arrives as nullptr from find(), so callers can pass a lookup straight in and
  // get nullopt.
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

// A member of any other type, such as a number or null, counts as absent, like a missing one.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Caps instead of truncating, e.g. 5,000,000,000 becomes 4,294,967,295.
std::uint32_t saturate_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, MAX_TOKEN_COUNT)); }

// The attributes of a span event named `name`, or nullptr when the entry is
// not such an event or its attributes are not an object.
const json::Value* attributes_of(const json::Value& event, std::string_view name) {
  if (!event.is_object()) return nullptr;
  const json::Value* event_name = event.find("name");
  if (event_name == nullptr || !event_name->is_string() || event_name->as_string() != name) return nullptr;
  const json::Value* attributes = event.find("attributes");
  if (attributes == nullptr || !attributes->is_object()) return nullptr;
  return attributes;
}

// A span needs at least one token count to yield a cost; timestamps or a provider alone do not.
// The missing count reads as 0.
std::optional<Cost> cost_of(const json::Value& span, const json::Value& attributes) {
  const auto tokens_in = non_negative_integer(attributes.find("gen_ai.usage.input_tokens"));
  const auto tokens_out = non_negative_integer(attributes.find("gen_ai.usage.output_tokens"));
  if (!tokens_in && !tokens_out) return std::nullopt;
  Cost cost;
  cost.tokens_in = saturate_u32(tokens_in.value_or(0));
  cost.tokens_out = saturate_u32(tokens_out.value_or(0));
  const auto start = non_negative_integer(span.find("start_time_unix_nano"));
  const auto end = non_negative_integer(span.find("end_time_unix_nano"));
  // Wall time stays 0 unless both timestamps exist and end is not before start, e.g. 1,000,000,000
  // to 1,250,500,000 ns gives 250 ms.
  if (start && end && *end >= *start) cost.wallclock_ms = saturate_u32((*end - *start) / NANOS_PER_MILLI);
  cost.provider = string_member(attributes, "gen_ai.system");
  return cost;
}

// A tool message without a string tool name adds nothing, even if it has arguments or a duration.
void append_tool_events(const json::Value& attributes, std::vector<LLMEvent>& out) {
  const auto tool_name = string_member(attributes, "gen_ai.tool.name");
  if (!tool_name) return;

  // The call event depends only on the arguments member being present: a string is kept verbatim,
  // null gives a call without arguments, and any other value is written back out as JSON text.
  if (const json::Value* arguments = attributes.find("gen_ai.tool.arguments")) {
    ToolCall call{*tool_name, std::nullopt};
    if (arguments->is_string()) {
      call.args_json = std::string(arguments->as_string());
    } else if (!arguments->is_null()) {
      std::string text;
      json::write_value_sorted(text, *arguments);
      call.args_json = std::move(text);
    }
    out.push_back(LLMEvent{std::move(call)});
  }

  const auto duration = non_negative_integer(attributes.find("gen_ai.tool.duration_ms"));
  // Without a non-negative integer duration there is no result, so one message may yield a call, a
  // result, both or neither.
  if (!duration) return;
  // "error.type" is the first choice; "gen_ai.tool.error" counts only when it is missing.
  const json::Value* error = attributes.find("error.type");
  if (error == nullptr) error = attributes.find("gen_ai.tool.error");
  ToolResult result{*tool_name, true, *duration, std::nullopt};
  // A present but non-string "error.type" blocks the fallback and still leaves success true.
  if (error != nullptr && error->is_string()) {
    result.success = false;
    result.error_summary = std::string(error->as_string());
  }
  out.push_back(LLMEvent{std::move(result)});
}

}  // namespace

// Entries with the right name but no string content are passed over, so a later entry can still
// supply it.
std::optional<std::string> first_event_content(json::Items events, std::string_view name) {
  for (const json::Value& event : events) {
    const json::Value* attributes = attributes_of(event, name);
    if (attributes == nullptr) continue;
    if (auto content = string_member(*attributes, "content")) return content;
  }
  return std::nullopt;
}

std::vector<LLMEvent> events_from_span(const json::Value& span) {
  std::vector<LLMEvent> out;
  // A value that is not an object is not a span and produces no events.
  if (!span.is_object()) return out;
  json::Items events;
  if (const json::Value* list = span.find("events"); list != nullptr && list->is_array()) events = list->items();

  if (auto user = first_event_content(events, USER_MESSAGE)) out.push_back(LLMEvent{TurnStart{std::move(*user)}});
  if (auto assistant = first_event_content(events, ASSISTANT_MESSAGE)) {
    out.push_back(LLMEvent{TurnComplete{std::move(*assistant)}});
  }
  if (const json::Value* attributes = span.find("attributes"); attributes != nullptr && attributes->is_object()) {
    // Cost reads token counts and provider from the span's attributes, but its timestamps from the
    // span itself.
    if (auto cost = cost_of(span, *attributes)) out.push_back(LLMEvent{std::move(*cost)});
  }
  // Tool events follow the message and cost events, in the order the tool messages appear.
  for (const json::Value& event : events) {
    if (const json::Value* attributes = attributes_of(event, TOOL_MESSAGE)) append_tool_events(*attributes, out);
  }
  return out;
}

json::Result<std::vector<LLMEvent>> read_span_events(std::string_view json_text) {
  auto document = json::read(json_text);
  // Well-formed JSON that is not a span still succeeds, with an empty list.
  if (!document.ok()) return document.error();
  return events_from_span(document.value().root());
}

}  // namespace velt::regulator::otel
