// The compact JSON writer: no whitespace anywhere, fixed string escapes and
// the shortest round-trip float notation. Every function appends to `out`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace velt::json {

void write_null(std::string& out);
void write_boolean(std::string& out, bool value);
void write_unsigned(std::string& out, std::uint64_t value);
void write_signed(std::string& out, std::int64_t value);

// The shortest decimal that reads back to the same double. With e the decimal
// exponent of the first significant digit: fixed notation with at least one
// digit after the point for -5 <= e <= 15 (0.5, 1.0, 0.00001,
// 1000000000000000.0), otherwise d[.ddd]e±X (1e+16, 1.5e-7). Zero is 0.0 or
// -0.0; NaN and infinities have no JSON form and are written as null.
void write_float(std::string& out, double value);

// Between quotation marks, escaping only what JSON requires: \" \\ \b \t \n \f
// \r, other characters below U+0020 as \u00xx (lowercase hex); the solidus,
// U+007F and non-ASCII characters stay as they are. Bytes that are not
// well-formed UTF-8 become U+FFFD (one per maximal ill-formed subpart), so the
// output is always valid UTF-8 and reads back.
void write_string(std::string& out, std::string_view value);

// A tree as it was read: object members in their stored order, duplicates included.
void write_value(std::string& out, const Value& value);

// A tree with every object's members in ascending byte order of their keys,
// keeping only the last member of each duplicated key.
void write_value_sorted(std::string& out, const Value& value);

}  // namespace velt::json
