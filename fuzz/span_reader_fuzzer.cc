// Fuzzes the span reader: any text either fails as JSON or translates without
// fault, and every text an event carries is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "regulator/otel/span_reader.h"
#include "text/utf8.h"

namespace {

bool texts_valid(const velt::regulator::LLMEvent& event) {
  using namespace velt::regulator;
  auto valid = [](const auto& s) { return velt::text::is_valid_utf8(s); };
  auto valid_optional = [&](const auto& s) { return !s || valid(*s); };
  return std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TurnStart>) return valid(p.user_message);
        if constexpr (std::is_same_v<P, TurnComplete>) return valid(p.full_response);
        if constexpr (std::is_same_v<P, Cost>) return valid_optional(p.provider);
        if constexpr (std::is_same_v<P, ToolCall>) return valid(p.tool_name) && valid_optional(p.args_json);
        if constexpr (std::is_same_v<P, ToolResult>) return valid(p.tool_name) && valid_optional(p.error_summary);
        return false;  // no other kind comes from a span
      },
      event.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto events = velt::regulator::otel::read_span_events(text);
  if (!events.ok()) return 0;
  if (events.value().size() > size) __builtin_trap();  // every event needs some text of its own
  for (const auto& event : events.value()) {
    if (!texts_valid(event)) __builtin_trap();
  }
  return 0;
}
