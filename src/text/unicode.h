// Unicode character properties and case mapping, from tables generated out of
// ICU's data (tools/unicode/); nothing is loaded at run time.
#pragma once

#include <string>
#include <string_view>

namespace velt::text {

// The Unicode version of the character data, e.g. "15.0".
const char* unicode_version() noexcept;

bool is_alphabetic(char32_t c) noexcept;   // Alphabetic property
bool is_uppercase(char32_t c) noexcept;    // Uppercase property
bool is_white_space(char32_t c) noexcept;  // White_Space property
bool is_emoji(char32_t c) noexcept;        // Emoji property
bool is_numeric(char32_t c) noexcept;      // general category Nd, Nl or No

// Full lower-case mapping of valid UTF-8 in the root locale, context-sensitive
// final sigma included. ASCII-only text takes a fast path.
std::string lower_case(std::string_view valid_utf8);

// `s` without leading and trailing White_Space characters (valid UTF-8 in, a sub-view out).
std::string_view trim_white_space(std::string_view valid_utf8) noexcept;

}  // namespace velt::text
