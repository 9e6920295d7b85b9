// Recursive-descent JSON reader. Nodes are appended to the document in source
// order as they are met, and strings decoded into one buffer sized for the
// whole text, so a tree costs two allocations (plus growth of the node array),
// or none when a document's buffers are reused.
#include "json/reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "json/scan.h"
#include "json/utf8.h"

namespace velt::json {

namespace {

constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";

bool is_whitespace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the UTF-8 form of a scalar value at `out` and returns the end.
char* append_utf8(char* out, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// For a number that std::from_chars found out of range: whether its magnitude
// is at least 1 (so it overflowed) rather than below 1 (so it underflowed).
bool magnitude_at_least_one(std::string_view number) noexcept {
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long magnitude;  // decimal exponent of the first significant digit, before the explicit exponent
  if (number[i] != '0') {
    long long integer_digits = 0;
    while (i < number.size() && is_digit(number[i])) ++integer_digits, ++i;
    magnitude = integer_digits - 1;
  } else {
    ++i;
    magnitude = -1;
    if (i < number.size() && number[i] == '.') {
      ++i;
      while (i < number.size() && number[i] == '0') --magnitude, ++i;
    }
    if (i == number.size() || !is_digit(number[i])) return false;  // all zeros: the value is zero
  }
  const std::size_t e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = number[j] == '-';
    if (number[j] == '+' || number[j] == '-') ++j;
    for (; j < number.size(); ++j) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[j] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent >= 0;
}

}  // namespace

ParseError error_at(std::string_view text, std::size_t consumed, std::string description) {
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ParseError{std::move(description), line, consumed - line_start};
}

class Reader {
 public:
  Reader(std::string_view text, Document& doc) : data_(text.data()), size_(text.size()), text_(text), doc_(doc) {}

  std::optional<ParseError> run() {
    // Decoded strings are never longer than their source text, so one buffer
    // of the text's size holds them all and never moves during the read.
    if (doc_.chars_capacity_ < size_ + 1) {
      doc_.chars_ = std::make_unique_for_overwrite<char[]>(size_ + 1);
      doc_.chars_capacity_ = size_ + 1;
    }
    out_ = doc_.chars_.get();
    doc_.nodes_.clear();
    // Compact texts spend about ten bytes per node; growth takes care of the rest.
    doc_.nodes_.reserve(std::min<std::size_t>(size_ / 8 + 4, std::size_t{1} << 16));
    std::optional<ParseError> error;
    if (!value(0)) {
      error = error_at(text_, error_consumed_, error_);
    } else {
      skip_whitespace();
      if (pos_ < size_) error = error_at(text_, pos_ + 1, TRAILING_CHARACTERS);
    }
    if (error) doc_.nodes_.clear();
    return error;
  }

 private:
  bool fail(const char* description, std::size_t consumed) {
    error_ = description;
    error_consumed_ = consumed;
    return false;
  }

  bool at_end() const noexcept { return pos_ >= size_; }
  char peek() const noexcept { return data_[pos_]; }

  void skip_whitespace() noexcept {
    while (pos_ < size_ && is_whitespace(data_[pos_])) ++pos_;
  }

  Value& node(std::size_t index) noexcept { return doc_.nodes_[index]; }

  // Appends a node for the value at the current position (and its subtree).
  // `depth` counts the containers that enclose it.
  bool value(std::size_t depth) {
    skip_whitespace();
    if (at_end()) return fail(EOF_VALUE, pos_);
    const std::size_t index = doc_.nodes_.size();
    doc_.nodes_.emplace_back();
    node(index).begin_ = pos_;
    bool ok;
    switch (peek()) {
      case 'n':
        ok = literal("null");
        break;
      case 't':
        node(index).kind_ = Kind::Boolean;
        node(index).boolean_ = true;
        ok = literal("true");
        break;
      case 'f':
        node(index).kind_ = Kind::Boolean;
        ok = literal("false");
        break;
      case '"':
        ++pos_;
        ok = string_value(index);
        break;
      case '[':
        if (depth + 1 > MAX_NESTING) return fail(RECURSION_LIMIT, pos_ + 1);
        ++pos_;
        ok = array(index, depth + 1);
        break;
      case '{':
        if (depth + 1 > MAX_NESTING) return fail(RECURSION_LIMIT, pos_ + 1);
        ++pos_;
        ok = object(index, depth + 1);
        break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          ok = number(node(index));
        } else {
          return fail(EXPECTED_VALUE, pos_ + 1);
        }
    }
    node(index).end_ = pos_;
    return ok;
  }

  bool literal(std::string_view word) {
    ++pos_;  // the first letter was matched by the caller
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return fail(EOF_VALUE, pos_);
      if (data_[pos_++] != word[i]) return fail(EXPECTED_IDENT, pos_);
    }
    return true;
  }

  bool number(Value& out) {
    const char* const data = data_;
    const std::size_t size = size_;
    const std::size_t begin = pos_;
    std::size_t pos = begin;
    auto digit_at = [&](std::size_t i) { return i < size && is_digit(data[i]); };

    const bool negative = data[pos] == '-';
    if (negative) ++pos;
    if (pos == size) return fail(EOF_VALUE, pos);
    const char first = data[pos++];
    std::uint64_t significand = 0;
    bool fits = true;
    if (first == '0') {
      if (digit_at(pos)) return fail(INVALID_NUMBER, pos + 1);  // one leading zero only
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
      while (digit_at(pos)) {
        const auto digit = static_cast<std::uint64_t>(data[pos] - '0');
        if (fits && significand > (MAX - digit) / 10) fits = false;
        if (fits) significand = significand * 10 + digit;
        ++pos;
      }
    } else {
      return fail(INVALID_NUMBER, pos);
    }
    bool integral = true;
    if (pos < size && data[pos] == '.') {
      integral = false;
      const std::size_t digits = ++pos;
      while (digit_at(pos)) ++pos;
      if (pos == digits) return pos == size ? fail(EOF_VALUE, pos) : fail(INVALID_NUMBER, pos + 1);
    }
    if (pos < size && (data[pos] == 'e' || data[pos] == 'E')) {
      integral = false;
      ++pos;
      if (pos < size && (data[pos] == '+' || data[pos] == '-')) ++pos;
      if (pos == size) return fail(EOF_VALUE, pos);
      if (!is_digit(data[pos++])) return fail(INVALID_NUMBER, pos);
      while (digit_at(pos)) ++pos;
    }
    pos_ = pos;

    if (integral && fits) {
      // An integer is judged by its value: "-0" is the non-negative integer 0.
      if (!negative || significand == 0) {
        out.kind_ = Kind::Unsigned;
        out.unsigned_ = significand;
        return true;
      }
      if (significand <= (std::uint64_t{1} << 63)) {
        out.kind_ = Kind::Negative;
        out.negative_ = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        return true;
      }
    }
    const std::string_view digits = text_.substr(begin, pos - begin);
    double parsed = 0.0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (result.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(digits)) return fail(NUMBER_OUT_OF_RANGE, pos);
      parsed = negative ? -0.0 : 0.0;  // too small for any double: rounds to zero
    }
    out.kind_ = Kind::Float;
    out.float_ = parsed;
    out.boolean_ = integral;  // an integer beyond the 64-bit ranges
    return true;
  }

  // After the opening quote. Decodes into the character buffer and makes the
  // node at `index` a string.
  bool string_value(std::size_t index) {
    // The cursor and the output position live in locals here: every store of
    // a decoded byte could otherwise alias the reader's own members.
    const char* const data = data_;
    const std::size_t size = size_;
    std::size_t pos = pos_;
    char* out = out_;
    char* const start = out;
    while (true) {
      copy_plain(data, pos, size, out);
      if (pos == size) return fail(EOF_STRING, size);
      const auto c = static_cast<unsigned char>(data[pos]);
      if (c == '"') {
        ++pos;
        break;
      }
      if (c == '\\') {
        pos_ = pos + 1;
        out_ = out;
        if (!escape()) return false;
        pos = pos_;
        out = out_;
      } else if (c < 0x20) {
        return fail(CONTROL_CHARACTER, pos + 1);
      } else {
        const Utf8Check check = check_utf8(text_, pos);
        if (check.length == 0) {
          return check.truncated ? fail(EOF_STRING, size) : fail(INVALID_CODE_POINT, check.bad_at + 1);
        }
        std::memcpy(out, data + pos, check.length);
        out += check.length;
        pos += check.length;
      }
    }
    pos_ = pos;
    out_ = out;
    Value& v = node(index);
    v.kind_ = Kind::String;
    v.chars_ = start;
    v.size_ = static_cast<std::size_t>(out - start);
    return true;
  }

  // After the backslash.
  bool escape() {
    if (at_end()) return fail(EOF_STRING, pos_);
    char decoded;
    switch (data_[pos_++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return unicode_escape();
      default: return fail(INVALID_ESCAPE, pos_);
    }
    *out_++ = decoded;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (size_ - pos_ < 4) return fail(EOF_STRING, size_);
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(data_[pos_++]);
      if (digit < 0) return fail(INVALID_ESCAPE, pos_);
      out = (out << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // After "\u". A leading surrogate must be followed at once by a "\u" escape
  // of a trailing one; a trailing surrogate on its own is no code point.
  bool unicode_escape() {
    std::uint32_t unit;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(INVALID_CODE_POINT, pos_);
    if (unit < 0xD800 || unit > 0xDBFF) {
      out_ = append_utf8(out_, unit);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail(EOF_STRING, pos_);
      if (data_[pos_++] != expected) return fail(END_OF_HEX_ESCAPE, pos_);
    }
    std::uint32_t trailing;
    if (!hex4(trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(LONE_LEADING_SURROGATE, pos_);
    out_ = append_utf8(out_, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
    return true;
  }

  // Records a closed container: its item or member count and how many nodes follow it.
  void close(std::size_t index, Kind kind, std::size_t count) noexcept {
    Value& v = node(index);
    v.kind_ = kind;
    v.size_ = count;
    v.descendants_ = doc_.nodes_.size() - index - 1;
  }

  // After the opening bracket.
  bool array(std::size_t index, std::size_t depth) {
    std::size_t count = 0;
    skip_whitespace();
    if (at_end()) return fail(EOF_LIST, pos_);
    if (peek() != ']') {
      while (true) {
        if (!value(depth)) return false;
        ++count;
        skip_whitespace();
        if (at_end()) return fail(EOF_LIST, pos_);
        if (peek() == ']') break;
        if (peek() != ',') return fail(EXPECTED_LIST_END, pos_ + 1);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail(EOF_VALUE, pos_);
        if (peek() == ']') return fail(TRAILING_COMMA, pos_ + 1);
      }
    }
    ++pos_;  // ']'
    close(index, Kind::Array, count);
    return true;
  }

  // After the opening brace.
  bool object(std::size_t index, std::size_t depth) {
    std::size_t count = 0;
    skip_whitespace();
    if (at_end()) return fail(EOF_OBJECT, pos_);
    if (peek() != '}') {
      if (peek() != '"') return fail(KEY_MUST_BE_STRING, pos_ + 1);
      while (true) {
        const std::size_t key = doc_.nodes_.size();
        doc_.nodes_.emplace_back();
        node(key).begin_ = pos_;
        ++pos_;
        if (!string_value(key)) return false;
        node(key).end_ = pos_;
        skip_whitespace();
        if (at_end()) return fail(EOF_OBJECT, pos_);
        if (peek() != ':') return fail(EXPECTED_COLON, pos_ + 1);
        ++pos_;
        if (!value(depth)) return false;
        ++count;
        skip_whitespace();
        if (at_end()) return fail(EOF_OBJECT, pos_);
        if (peek() == '}') break;
        if (peek() != ',') return fail(EXPECTED_OBJECT_END, pos_ + 1);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail(EOF_VALUE, pos_);
        if (peek() == '}') return fail(TRAILING_COMMA, pos_ + 1);
        if (peek() != '"') return fail(KEY_MUST_BE_STRING, pos_ + 1);
      }
    }
    ++pos_;  // '}'
    close(index, Kind::Object, count);
    return true;
  }

  const char* const data_;
  const std::size_t size_;
  const std::string_view text_;
  Document& doc_;
  std::size_t pos_ = 0;
  char* out_ = nullptr;  // end of the decoded characters
  const char* error_ = "";
  std::size_t error_consumed_ = 0;
};

std::optional<ParseError> read_into(std::string_view text, Document& storage) { return Reader(text, storage).run(); }

Result<Document> read(std::string_view text) {
  Document document;
  if (auto error = read_into(text, document)) return std::move(*error);
  return document;
}

}  // namespace velt::json
