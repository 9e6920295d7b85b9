// What the regulator keeps of the current turn's tool calls and tool results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velt::regulator {

struct ToolCallRecord {
  std::string tool_name;
  std::optional<std::string> args_json;
  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

struct ToolResultRecord {
  std::string tool_name;
  bool success = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_summary;
  friend bool operator==(const ToolResultRecord&, const ToolResultRecord&) = default;
};

}  // namespace velt::regulator
