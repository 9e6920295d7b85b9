// Writes a double as its shortest round-trip decimal without an exponent, the
// way the regulator quotes numbers in its messages.
#pragma once

#include <string>

namespace velt::regulator {

// 0 -> "0", -0 -> "-0", -2.5 -> "-2.5", 1e-7 -> "0.0000001", 1e21 ->
// "1000000000000000000000"; NaN (of either sign) -> "NaN", infinities -> "inf", "-inf".
std::string format_plain_decimal(double value);

}  // namespace velt::regulator
