// The compact writer: string escapes, float notation at its boundaries,
// round trips, and sorted re-serialisation.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/reader.h"

namespace velt::json {
namespace {

// Checks the compact JSON writer by comparing the exact text it produces for strings, integers,
// doubles and trees that the reader has built. The two helpers wrap write_string and write_float
// so that each case starts from an empty buffer. Strings keep valid UTF-8 as it is, escape quotes,
// backslashes and control bytes, and replace ill-formed bytes with U+FFFD. Floats switch between
// fixed and exponent notation at set magnitudes. Read-back checks show that the output gives the
// same value or tree again, and sorted writing orders object keys by bytes.
std::string string_text(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string float_text(double d) {
  std::string out;
  write_float(out, d);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string raw;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"/ \x7f \x20", "\"/ \x7f  \""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"<\u2028>", "\"<\u2028>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.raw), c.written) << c.raw;
}

// Each bad sequence becomes U+FFFD, held as its three UTF-8 bytes in FFFD, and the expected texts
// show how many replacements each input earns.
TEST(JsonWriter, IllFormedUtf8IsRepaired) {
  const std::string FFFD = "\xEF\xBF\xBD";
  const struct {
    std::string raw;
    std::string written;
  } cases[] = {
      {"\xFF", "\"" + FFFD + "\""},
      {"a\xC3", "\"a" + FFFD + "\""},                          // cut short by the end
      {"\xE2\x82x", "\"" + FFFD + "x\""},                       // one replacement for the fitting prefix
      {"\xF0\x9F\x98!", "\"" + FFFD + "!\""},
      {"\xED\xA0\x80", "\"" + FFFD + FFFD + FFFD + "\""},       // an encoded surrogate is three bad bytes
      {"\xC0\xAF", "\"" + FFFD + FFFD + "\""},                  // overlong
      {"ok\x80\"", "\"ok" + FFFD + "\\\"\""},
  };
  for (const auto& c : cases) {
    const std::string written = string_text(c.raw);
    EXPECT_EQ(written, c.written);
    // Reading the output back shows that the repaired text is still valid JSON. In the last case
    // the quote after the stray byte must still be escaped.
    EXPECT_TRUE(read(written).ok()) << written;
  }
}

TEST(JsonWriter, IntegersInPlainDecimal) {
  std::string out;
  write_unsigned(out, 0);
  out += ' ';
  write_unsigned(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  write_signed(out, -1);
  out += ' ';
  write_signed(out, std::numeric_limits<std::int64_t>::min());
  // These are the extremes of both types: the largest uint64 has twenty digits, and INT64_MIN has
  // no positive int64 counterpart yet must still print exactly.
  EXPECT_EQ(out, "0 18446744073709551615 -1 -9223372036854775808");
}

TEST(JsonWriter, FloatNotation) {
  const struct {
    double value;
    const char* written;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.575, "0.575"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {12345.678, "12345.678"},
      {0.00012345, "0.00012345"},
      // The fixed range ends at decimal exponents -5 and 15.
      {1e-5, "0.00001"},
      {1.2345e-5, "0.000012345"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9.999999999999998e15, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // The failure message prints the expected text, because a NaN value itself says little. Integral
  // values keep a trailing ".0", negative zero keeps its sign, and NaN and both infinities, which
  // JSON cannot express, become null.
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.written) << c.written;
}

// Every finite double writes in the documented notation and reads back bit for bit.
TEST(JsonWriter, RandomDoublesRoundTrip) {
  // A fixed seed keeps all 200000 draws repeatable, so a failing value comes back on every rerun.
  std::mt19937_64 random(20261212);
  // Odd iterations take the top 53 bits of a draw and scale them by a power of two from -113 to 6.
  // Their values therefore range from tiny fractions up to about 2^59, across both notation
  // boundaries.
  for (int i = 0; i < 200000; ++i) {
    // Half random bit patterns (all magnitudes), half values of everyday size.
    const double d = i % 2 == 0 ? std::bit_cast<double>(random())
                                : std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 60 - 53);
    // Random bit patterns include NaNs and infinities, which are written as null and cannot
    // round-trip, so they are skipped.
    if (!std::isfinite(d)) continue;
    const std::string text = float_text(d);
    double back = 0.0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(parsed.ec, std::errc()) << text;
    ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
    // from_chars must consume every character and give the identical bit pattern, so even the sign
    // of zero must survive, not just an approximate value.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;

    const double magnitude = std::fabs(d);
    // This mirrors the boundary in FloatNotation: zero and magnitudes from 1e-5 up to but not
    // including 1e16 are fixed. For example, 9.99e-6 falls below that range and needs an exponent.
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    const auto e = text.find('e');
    if (fixed) {
      ASSERT_EQ(e, std::string::npos) << text;
      ASSERT_NE(text.find('.'), std::string::npos) << text;
      // Fixed text carries a decimal point with at least one digit after it, as in "100.0".
      ASSERT_NE(text.back(), '.') << text;
    } else {
      ASSERT_NE(e, std::string::npos) << text;
      // The exponent sign is always written, "+16" as well as "-6".
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      ASSERT_NE(text[e + 2], '0') << text;  // no leading zeros in the exponent
    }

    // The reader agrees, and keeps the float kind.
    const auto doc = read(text);
    ASSERT_TRUE(doc.ok()) << text;
    // is_float shows that integral results such as "100.0" still read back as floats rather than
    // integers.
    ASSERT_TRUE(doc.value().root().is_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(doc.value().root().as_float()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(JsonWriter, TreesWriteBackCompactly) {
  const std::string text =
      " { \"b\" : [ 1 , -2 , 2.5e1 , 1e16 , \"x\\u00e9\\n\" , true , false , null , { } , [ ] ] ,\n \"a\" : { \"b\" : 1 , "
      "\"b\" : 2 } } ";
  const auto doc = read(text);
  ASSERT_TRUE(doc.ok());
  std::string out;
  write_value(out, doc.value().root());
  EXPECT_EQ(out, "{\"b\":[1,-2,25.0,1e+16,\"x\xC3\xA9\\n\",true,false,null,{},[]],\"a\":{\"b\":1,\"b\":2}}");
  const auto again = read(out);
  ASSERT_TRUE(again.ok());
  // The compact output must read back into a tree that same_tree judges equal to the first
  // reading.
  EXPECT_TRUE(same_tree(doc.value().root(), again.value().root()));
}

TEST(JsonWriter, SortedKeysAscendingByteOrderLaterDuplicateWins) {
  const struct {
    const char* text;
    const char* sorted;
  } cases[] = {
      {R"({"q": "x", "a": 1})", R"({"a":1,"q":"x"})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"b":{"z":[{"y":1,"x":2}],"a":null},"a":[]})", R"({"a":[],"b":{"a":null,"z":[{"x":2,"y":1}]}})"},
      {"{\"\xC3\xA9\":1,\"a\":2,\"Z\":3,\"B\":4,\"\":5,\"aa\":6}",
       "{\"\":5,\"B\":4,\"Z\":3,\"a\":2,\"aa\":6,\"\xC3\xA9\":1}"},
      {R"([3,{"k":1,"k":2,"k":3}])", R"([3,{"k":3}])"},
  };
  for (const auto& c : cases) {
    const auto doc = read(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    std::string out;
    // Keys sort by raw bytes, so the empty key comes first, upper case precedes lower case, "a"
    // precedes "aa" and the UTF-8 "é" comes last. Sorting reaches objects nested in arrays and
    // objects, and of repeated keys only the last value survives.
    write_value_sorted(out, doc.value().root());
    EXPECT_EQ(out, c.sorted) << c.text;
  }
}

}  // namespace
}  // namespace velt::json
