// Builds the correction reminder text byte for byte.
#include "regulator/correction/correction_prelude.h"

namespace velt::regulator {

// Two examples "x" and "y" give the header, then "- x", a line feed and "- y". A warning whose
// patterns hold no examples gives nothing rather than a bare header.
std::optional<std::string> corrections_prelude_of(const Decision& decision) {
  const auto* warning = std::get_if<ProceduralWarning>(&decision.value);
  if (warning == nullptr) return std::nullopt;

  std::string bullets;
  for (const auto& pattern : warning->patterns) {
    for (const auto& example : pattern.example_corrections) {
      if (!bullets.empty()) bullets.push_back('\n');
      bullets.append("- ").append(example);
    }
  }
  if (bullets.empty()) return std::nullopt;
  std::string prelude(CORRECTION_PRELUDE_HEADER);
  prelude.append(bullets);
  return prelude;
}

std::string prepend_prelude(const std::optional<std::string>& prelude, std::string_view user_prompt) {
  // Without a prelude the prompt passes through unchanged, with no separator.
  if (!prelude) return std::string(user_prompt);
  std::string injected;
  // Reserves the exact final size so the three appends do not reallocate.
  injected.reserve(prelude->size() + CURRENT_REQUEST_SEPARATOR.size() + user_prompt.size());
  injected.append(*prelude).append(CURRENT_REQUEST_SEPARATOR).append(user_prompt);
  return injected;
}

}  // namespace velt::regulator
