// The strict reader: the trees it builds, and the exact description and
// position of every kind of failure.
#include "json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.h"

namespace velt::json {
namespace {

// Serializes v with write_value into a fresh string, so a tree can be checked against the exact
// text the writer produces for it.
std::string compact(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

// One rejected input and the full text that error().message() must return: the description, then "
// at line L column C".
struct FailureCase {
  std::string text;
  std::string message;
};

// Positions: line = line feeds consumed + 1; column = bytes consumed on the
// current line, the byte that caused the failure included.
const FailureCase FAILURES[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"\n\n", "EOF while parsing a value at line 3 column 0"},
    {"x", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"trUe", "expected ident at line 1 column 3"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 , ]", "trailing comma at line 1 column 6"},
    {"[1 x]", "expected `,` or `]` at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[,1]", "expected value at line 1 column 2"},
    {"[1]]", "trailing characters at line 1 column 4"},
    {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{}x", "trailing characters at line 1 column 3"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{} \n x", "trailing characters at line 2 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"- 1", "invalid number at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1x", "trailing characters at line 1 column 2"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1e400]", "number out of range at line 1 column 7"},
    {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\\", "EOF while parsing a string at line 1 column 3"},
    {"\"a\\x\"", "invalid escape at line 1 column 4"},
    {"\"\\u", "EOF while parsing a string at line 1 column 3"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    // A trailing surrogate on its own encodes no character.
    {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
    // A leading surrogate needs a "\u" escape right after it ...
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    // ... and that escape must be a trailing surrogate.
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    // Raw bytes that are not well-formed UTF-8 are refused where they stop fitting.
    {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
    {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},           // overlong
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},       // encoded surrogate
    {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},   // above U+10FFFF
    {"{\"k\xE2\x82x\":1}", "invalid unicode code point at line 1 column 6"},
    {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
    {std::string(MAX_NESTING + 1, '['), "recursion limit exceeded at line 1 column 129"},
    {"{\"a\":" + std::string(MAX_NESTING, '['), "recursion limit exceeded at line 1 column 133"},
};

// ASSERT_FALSE returns from the test on the first accepted text, so error() is never called on a
// successful result. The message must match character for character, position included.
TEST(JsonReader, FailuresCarryTheirDescriptionAndPosition) {
  for (const auto& c : FAILURES) {
    const auto result = read(c.text);
    ASSERT_FALSE(result.ok()) << "accepted: " << c.text;
    EXPECT_EQ(result.error().message(), c.message) << "text: " << c.text;
  }
}

TEST(JsonReader, ErrorCarriesLineAndColumnFields) {
  const auto result = read("[1,\n  2,\n  x]");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "expected value");
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 3u);
}

// Exactly MAX_NESTING levels must pass, while the FAILURES entries show that one more '[' fails
// and the error points at that extra byte. Both arrays and objects count toward the same depth.
TEST(JsonReader, NestingUpToTheLimitIsAccepted) {
  const std::string deepest = std::string(MAX_NESTING, '[') + std::string(MAX_NESTING, ']');
  EXPECT_TRUE(read(deepest).ok());
  std::string objects;
  // Each "{\"a\":" opens one object level. The innermost value 1 is then closed by MAX_NESTING '}'
  // characters, one per level.
  for (std::size_t i = 0; i < MAX_NESTING; ++i) objects += "{\"a\":";
  objects += "1" + std::string(MAX_NESTING, '}');
  EXPECT_TRUE(read(objects).ok());
  // Siblings do not add up: depth is about nesting, not count.
  std::string wide = "[";
  // A thousand siblings, each two arrays deep, inside one outer array. The depth never goes above
  // three, although the text holds more than two thousand containers.
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  wide += "[]]";
  EXPECT_TRUE(read(wide).ok());
}

TEST(JsonReader, ObjectsKeepEveryMemberInOrder) {
  // Leading and trailing whitespace, including "\r\n\t", is skipped. The duplicate key "b" is kept
  // as its own member rather than merged or rejected.
  const auto doc = read(" {\"b\":1,\"a\":[true,false,null],\"b\":2} \r\n\t");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const Value& root = doc.value().root();
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.members().size(), 3u);
  EXPECT_EQ(root.members()[0].key.as_string(), "b");
  EXPECT_EQ(root.members()[1].key.as_string(), "a");
  EXPECT_EQ(root.members()[2].key.as_string(), "b");
  EXPECT_EQ(compact(root), "{\"b\":1,\"a\":[true,false,null],\"b\":2}");
  // Lookup finds the later duplicate.
  ASSERT_NE(root.find("b"), nullptr);
  // The value 2 comes from the second "b". find compares keys case-sensitively, so "B" finds
  // nothing, and calling find on an array returns null rather than failing.
  EXPECT_EQ(root.find("b")->as_unsigned(), 2u);
  EXPECT_EQ(root.find("B"), nullptr);
  EXPECT_EQ(root.find("a")->items().size(), 3u);
  EXPECT_EQ(root.find("a")->find("x"), nullptr);  // not an object
}

// Aggregate initialization fills these in order, so Float cases pass 0, 0 to skip the two integer
// fields. Only the field that matches kind is checked.
struct NumberCase {
  std::string text;
  Kind kind;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
};

// Integers that fit in uint64 read as Unsigned, and negative integers that fit in int64 read as
// Negative. Integers beyond either range read as Float instead of failing. "-0" is Unsigned
// because an integer's kind follows its value, while "-0.0" stays Float with its sign.
TEST(JsonReader, NumbersKeepTheirKind) {
  constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
  constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
  const NumberCase cases[] = {
      {"0", Kind::Unsigned, 0},
      {"42", Kind::Unsigned, 42},
      {"4294967297", Kind::Unsigned, 4294967297u},
      {"18446744073709551615", Kind::Unsigned, U64_MAX},
      {"18446744073709551616", Kind::Float, 0, 0, 18446744073709551616.0},
      {"-1", Kind::Negative, 0, -1},
      {"-9223372036854775808", Kind::Negative, 0, I64_MIN},
      {"-9223372036854775809", Kind::Float, 0, 0, -9223372036854775809.0},
      {"-0", Kind::Unsigned, 0},  // an integer is judged by its value
      {"-0.0", Kind::Float, 0, 0, -0.0},
      {"25.0", Kind::Float, 0, 0, 25.0},
      {"2.5e1", Kind::Float, 0, 0, 25.0},
      {"1E2", Kind::Float, 0, 0, 100.0},
      {"1e-2", Kind::Float, 0, 0, 0.01},
      {"-1.5", Kind::Float, 0, 0, -1.5},
      {"0.1", Kind::Float, 0, 0, 0.1},
      {"0e999999999999", Kind::Float, 0, 0, 0.0},
      {"1e-400", Kind::Float, 0, 0, 0.0},
      {"-1e-400", Kind::Float, 0, 0, -0.0},
      {"0." + std::string(400, '0') + "1", Kind::Float, 0, 0, 0.0},
      {"1.7976931348623157e308", Kind::Float, 0, 0, 1.7976931348623157e308},
      {"4.9e-324", Kind::Float, 0, 0, 4.9e-324},
  };
  for (const auto& c : cases) {
    const auto doc = read(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().message();
    const Value& v = doc.value().root();
    ASSERT_EQ(v.kind(), c.kind) << c.text;
    switch (c.kind) {
      case Kind::Unsigned: EXPECT_EQ(v.as_unsigned(), c.unsigned_value) << c.text; break;
      case Kind::Negative: EXPECT_EQ(v.as_negative(), c.negative_value) << c.text; break;
      default:
        // Floats are compared by bit pattern, so the sign of zero counts. EXPECT_EQ on the doubles
        // themselves would treat -0.0 and 0.0 as equal, so "-1e-400" would pass even if it read as
        // +0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_float()), std::bit_cast<std::uint64_t>(c.float_value)) << c.text;
    }
  }
}

// Every decimal reads as the double nearest to it, however many digits it
// has and wherever its exponent puts it; std::from_chars rounds correctly and
// serves as the reference.
TEST(JsonReader, DecimalsReadAsTheNearestDouble) {
  // The fixed texts come first; the loop below adds 20000 generated ones.
  std::vector<std::string> texts = {
      "0.1",  "0.3", "2.2250738585072014e-308", "9007199254740992.5", "9007199254740993e0", "1e22", "1e23",
      "-1e-22", "4.35e-21", "123456789012345678.5", "0.57499999999999996", "0.5749999999999999",
      "8.98846567431158e307", "1.0000000000000002", "0.000001", "1e-23", "12345e-27", "7e22"};
  // An xorshift generator with a fixed nonzero seed, so every run tests the same texts. A zero
  // state would stay zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t r = next();
    // The shift is 0 to 47 bits, so at least 17 bits of r remain. With a shift of 47 the value is
    // below 131072, at most six digits, and it can be 0.
    std::string digits = std::to_string(r >> (r % 48));  // 1 to 20 digits
    // point is how many digits go before the decimal point. With "12345" and point 2 the text is
    // "12.345"; point 0 gives "0.12345"; point 5 gives "12345" with no fraction part.
    const std::size_t point = next() % (digits.size() + 1);
    std::string text = (r & 1) ? "-" : "";
    text += point == 0 ? "0" : digits.substr(0, point);
    if (point < digits.size()) text += "." + digits.substr(point);
    // Half of the texts get an exponent from -30 to 30.
    if (r & 2) text += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    // A text with neither '.' nor 'e' would read as Unsigned or Negative. Appending ".0" keeps
    // every text Float, which the check below requires.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double expected = 0.0;
    // std::from_chars accepts the same shapes produced here: an optional '-', digits, a fraction
    // and an exponent. Its correctly rounded result is the expected value, and its return value is
    // not inspected.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto doc = read(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().message();
    ASSERT_EQ(doc.value().root().kind(), Kind::Float) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(doc.value().root().as_float()), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

// Significands of 17 to 19 digits (beyond 2^53) over powers of ten down to
// 10^-22, as shortest float forms are written, and halfway cases between two
// doubles, which round to the even one.
TEST(JsonReader, LongDecimalsReadAsTheNearestDouble) {
  // Fixed cases include "9007199254740993.0", which is exactly halfway between two doubles, and
  // long expansions of 0.1 given to full precision.
  std::vector<std::string> texts = {"9007199254740993.0",   "9007199254740995.0",  "9007199254740993.00001",
                                    "18446744073709551615e-22", "18446744073709551615e-1", "0.45373624999999995",
                                    "0.42199956244050285",  "-0.42566273977995905", "9007199254740992.1",
                                    "1152921504606846977e-18", "0.1000000000000000055511151231257827"};
  std::uint64_t state = 0xD1B54A32D192ED03u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t r = next();
    // The shift of 0 to 10 bits usually leaves more than 2^53, which is at least 17 digits. Values
    // that come out shorter are skipped on the next line.
    std::string digits = std::to_string(r >> (r % 11));  // 17 to 20 digits
    if (digits.size() < 17) continue;
    // places is the number of digits after the decimal point, from 0 to 22.
    const int places = static_cast<int>(next() % 23);
    std::string text = (r & 1) ? "-" : "";
    if (places >= static_cast<int>(digits.size())) {
      // When every digit falls after the point, zeros are padded in front. For example, 18 digits
      // with places 20 give "0.00" followed by the digits.
      text += "0." + std::string(places - digits.size(), '0') + digits;
    } else {
      text += digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
      // With places 0 the text would end in a bare '.', which FAILURES shows is rejected. The '0'
      // makes it "digits.0".
      if (places == 0) text += "0";
    }
    texts.push_back(text);
    // The same significand is also tried in exponent form, divided by 10^1 to 10^22.
    texts.push_back(digits + "e-" + std::to_string(1 + next() % 22));
  }
  for (const std::string& text : texts) {
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto doc = read(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().message();
    ASSERT_EQ(doc.value().root().kind(), Kind::Float) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(doc.value().root().as_float()), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

// written_as_integer follows the written form, not the kind read. "18446744073709551616" reads as
// Float yet counts as an integer. "1e-400" has no fraction and is false because it uses an
// exponent.
TEST(JsonReader, NumbersRememberWhetherTheyWereWrittenAsIntegers) {
  const struct {
    const char* text;
    bool integer;
  } cases[] = {
      {"7", true},    {"-7", true},   {"-0", true},    {"18446744073709551616", true}, {"-9223372036854775809", true},
      {"7.0", false}, {"7e0", false}, {"-0.0", false}, {"1e-400", false},
  };
  for (const auto& c : cases) {
    const auto doc = read(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(doc.value().root().written_as_integer(), c.integer) << c.text;
  }
  const auto text = read(R"(["7",true,null,[],{}])");
  ASSERT_TRUE(text.ok());
  // Strings, literals and containers are never reported as written as integers.
  for (const Value& v : text.value().root().items()) EXPECT_FALSE(v.written_as_integer());
}

TEST(JsonReader, StringsAreDecodedToUtf8) {
  const struct {
    std::string text;
    std::string decoded;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "A\xC3\xA9\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
  };
  for (const auto& c : cases) {
    const auto doc = read(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().message();
    ASSERT_TRUE(doc.value().root().is_string());
    EXPECT_EQ(doc.value().root().as_string(), c.decoded) << c.text;
  }
}

// Strings are scanned a block at a time: whatever stops the scan must be found
// at every offset, in short and long strings alike.
TEST(JsonReader, EveryOffsetOfLongStringsIsChecked) {
  // For every string length below 40 and every position in it, one special byte sequence is placed
  // at offset at. The rest of the string is filled with 'a' before and 'b' after.
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at - 1, 'b');
      const auto expect = [&](const std::string& middle, const std::string& decoded) {
        const auto doc = read("\"" + before + middle + after + "\"");
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        EXPECT_EQ(doc.value().root().as_string(), before + decoded + after);
      };
      expect("\\n", "\n");
      expect("\\\"", "\"");
      expect("\xC3\xA9", "\xC3\xA9");
      expect("\x7F", "\x7F");
      expect(" ", " ");
      const auto control = read("\"" + before + "\x1F" + after + "\"");
      ASSERT_FALSE(control.ok());
      // The expected column is the opening quote plus at bytes, then the control byte itself,
      // giving at + 2.
      EXPECT_EQ(control.error().column, at + 2);
      const auto invalid = read("\"" + before + "\xFF" + after + "\"");
      ASSERT_FALSE(invalid.ok());
      EXPECT_EQ(invalid.error().message(), "invalid unicode code point at line 1 column " + std::to_string(at + 2));
      // The closing quote itself, with more text after it.
      const auto early = read("\"" + before + "\"" + after);
      if (after.empty()) {
        ASSERT_TRUE(early.ok());
        EXPECT_EQ(early.value().root().as_string(), before);
      } else {
        ASSERT_FALSE(early.ok());
        // The reported byte is the first 'b'. It comes after the opening quote, at bytes and the
        // early closing quote, so its column is at + 3.
        EXPECT_EQ(early.error().message(), "trailing characters at line 1 column " + std::to_string(at + 3));
      }
    }
    const auto unterminated = read("\"" + std::string(length, 'x'));
    ASSERT_FALSE(unterminated.ok());
    // The opening quote and all length bytes are consumed before the input ends, so the column is
    // length + 1.
    EXPECT_EQ(unterminated.error().message(), "EOF while parsing a string at line 1 column " + std::to_string(length + 1));
  }
}

// Offsets are byte positions into the text, with the end offset exclusive. The root spans the
// whole input, and a key's range includes its quotes.
TEST(JsonReader, ValuesRememberWhereTheyAre) {
  const std::string text = "{ \"key\" : [1, \"ab\", {}] }";
  const auto doc = read(text);
  ASSERT_TRUE(doc.ok());
  const Value& root = doc.value().root();
  EXPECT_EQ(root.begin_offset(), 0u);
  EXPECT_EQ(root.end_offset(), text.size());
  const Member member = root.members()[0];
  EXPECT_EQ(text.substr(member.key.begin_offset(), member.key.end_offset() - member.key.begin_offset()), "\"key\"");
  const auto items = member.value.items();
  EXPECT_EQ(text.substr(member.value.begin_offset(), member.value.end_offset() - member.value.begin_offset()),
            "[1, \"ab\", {}]");
  EXPECT_EQ(text.substr(items[1].begin_offset(), items[1].end_offset() - items[1].begin_offset()), "\"ab\"");
  EXPECT_EQ(text.substr(items[2].begin_offset(), items[2].end_offset() - items[2].begin_offset()), "{}");
}

TEST(JsonReader, DocumentsStayValidWhenMoved) {
  // The string is longer than a small-string buffer, so its bytes live on the heap. Both the move
  // out of the result and the move between documents must leave them reachable.
  auto result = read(R"({"name":"a string longer than any small-string buffer","list":["x","y"]})");
  ASSERT_TRUE(result.ok());
  Document moved = std::move(result).value();
  Document again = std::move(moved);
  EXPECT_EQ(again.root().find("name")->as_string(), "a string longer than any small-string buffer");
  EXPECT_EQ(again.root().find("list")->items()[1].as_string(), "y");
}

TEST(JsonReader, ErrorAtCountsLinesAndColumns) {
  EXPECT_EQ(error_at("ab\ncd", 0, "x").message(), "x at line 1 column 0");
  EXPECT_EQ(error_at("ab\ncd", 2, "x").message(), "x at line 1 column 2");
  EXPECT_EQ(error_at("ab\ncd", 3, "x").message(), "x at line 2 column 0");
  EXPECT_EQ(error_at("ab\ncd", 5, "x").message(), "x at line 2 column 2");
  EXPECT_EQ(error_at("ab\ncd", 99, "x").message(), "x at line 2 column 2");  // clamped to the text
}

TEST(JsonTree, SameTreeComparesShapeAndContents) {
  // The lambda returns false if either text fails to read, so a parse failure cannot pass as a
  // difference.
  auto same = [](std::string_view a, std::string_view b) {
    auto x = read(a);
    auto y = read(b);
    return x.ok() && y.ok() && same_tree(x.value().root(), y.value().root());
  };
  EXPECT_TRUE(same(R"({"a":[1,-2,3.5,"s",true,null]})", R"( { "a" : [ 1 , -2 , 3.5 , "s" , true , null ] } )"));
  // Whitespace is ignored, and floats compare by value whatever their spelling. Kind, the sign of
  // zero, member order and array length all count.
  EXPECT_TRUE(same("1.0", "1e0"));
  EXPECT_FALSE(same("1", "1.0"));     // integer and float differ
  EXPECT_FALSE(same("0.0", "-0.0"));  // sign of zero matters
  EXPECT_FALSE(same(R"({"a":1,"b":2})", R"({"b":2,"a":1})"));
  EXPECT_FALSE(same("[1,2]", "[1]"));
  EXPECT_FALSE(same(R"("a")", R"("b")"));
}

}  // namespace
}  // namespace velt::json
