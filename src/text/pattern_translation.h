// Rewrites a pattern's Perl escapes whose PCRE2 meaning differs from this
// system's matching rules, so that patterns stay in the code as documented.
#pragma once

#include <string>
#include <string_view>

namespace velt::text {

// - \w, \W: the system's word characters are Alphabetic, Mark, Decimal_Number,
//   Connector_Punctuation and Join_Control (PCRE2's UCP \w is letters, all
//   numbers and '_').
// - \b, \B: boundaries defined by that \w. Where the neighbouring item always
//   consumes a word character (or never does), a boundary reduces to a single
//   look-behind or look-ahead, which keeps PCRE2's start-of-match scan fast.
// - \s, \S: the White_Space property, listed explicitly (PCRE2's UCP \s also
//   takes U+180E, which is not White_Space).
// Throws std::logic_error("valid regex") for input it cannot translate.
enum class BoundaryRewrite { Simplified, General };
std::string translate_pattern(std::string_view pattern, BoundaryRewrite boundaries = BoundaryRewrite::Simplified);

}  // namespace velt::text
