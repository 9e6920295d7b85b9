// The shortest digits come from std::to_chars; they are then laid out in
// positional notation, padded with zeros where the exponent asks for them.
#include "regulator/plain_decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velt::regulator {

std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Scientific form yields the shortest digits that read back to the same value: "-d.ddde±XX".
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));

  const bool negative = scientific.front() == '-';
  const std::size_t exponent_at = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, exponent_at - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(exponent_at + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  // Digits before the decimal point.
  const long integer_digits = static_cast<long>(exponent) + 1;
  std::string out;
  if (negative) out.push_back('-');
  if (integer_digits <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-integer_digits), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(integer_digits) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<std::size_t>(integer_digits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(integer_digits));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(integer_digits));
  }
  return out;
}

}  // namespace velt::regulator
