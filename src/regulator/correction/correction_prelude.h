// The correction reminder a host can put before its next prompt, built from a
// procedural warning's patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "regulator/decision.h"

namespace velt::regulator {

inline constexpr std::string_view CORRECTION_PRELUDE_HEADER = "User has previously corrected responses on this topic with:\n";
inline constexpr std::string_view CURRENT_REQUEST_SEPARATOR = "\n\nCurrent request: ";

// The header followed by one "- " bullet per example correction, joined by line
// feeds; absent unless the decision is a procedural warning with examples.
std::optional<std::string> corrections_prelude_of(const Decision& decision);

// The prelude, the separator and the prompt; the prompt alone without a prelude.
std::string prepend_prelude(const std::optional<std::string>& prelude, std::string_view user_prompt);

}  // namespace velt::regulator
