// Counts of letters and capital letters in a text: the "shouting" cue that both
// the emotional appraisal and the thalamic gate read.
#pragma once

#include <cstddef>
#include <string_view>

namespace velt::cognition {

struct LetterCase {
  std::size_t letters = 0;    // characters with the Alphabetic property
  std::size_t uppercase = 0;  // of those, the ones with the Uppercase property
};

// One pass over valid UTF-8.
LetterCase count_letter_case(std::string_view valid_utf8) noexcept;

// Share of capitals among the letters, or 0 when there are fewer than `min_letters`.
inline double uppercase_share(const LetterCase& counts, std::size_t min_letters) noexcept {
  if (counts.letters < min_letters || counts.letters == 0) return 0.0;
  return static_cast<double>(counts.uppercase) / static_cast<double>(counts.letters);
}

}  // namespace velt::cognition
