// Recursive-descent JSON reader. Children are collected on scratch stacks and
// moved into the document's flat storage when their container closes, so a
// whole tree costs a handful of allocations.
#include "json/reader.h"

#include <charconv>
#include <cstdint>
#include <limits>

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

void append_utf8(std::vector<char>& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Document> run() {
    // Decoded strings are never longer than their source text, so this one
    // reservation is all the character storage ever needs.
    doc_.chars_.reserve(text_.size());
    if (!value(doc_.root_, 0)) return error_at(text_, error_consumed_, error_);
    skip_whitespace();
    if (pos_ < text_.size()) return error_at(text_, pos_ + 1, TRAILING_CHARACTERS);
    resolve();
    return std::move(doc_);
  }

 private:
  bool fail(const char* description, std::size_t consumed) {
    error_ = description;
    error_consumed_ = consumed;
    return false;
  }

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return text_[pos_]; }

  void skip_whitespace() noexcept {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  }

  // `depth` counts the containers that enclose this value.
  bool value(Value& out, std::size_t depth) {
    skip_whitespace();
    if (at_end()) return fail(EOF_VALUE, pos_);
    out.begin_ = pos_;
    bool ok;
    switch (peek()) {
      case 'n':
        out.kind_ = Kind::Null;
        ok = literal("null");
        break;
      case 't':
        out.kind_ = Kind::Boolean;
        out.boolean_ = true;
        ok = literal("true");
        break;
      case 'f':
        out.kind_ = Kind::Boolean;
        out.boolean_ = false;
        ok = literal("false");
        break;
      case '"':
        ++pos_;
        ok = string_value(out);
        break;
      case '[':
        if (depth + 1 > MAX_NESTING) return fail(RECURSION_LIMIT, pos_ + 1);
        ++pos_;
        ok = array(out, depth + 1);
        break;
      case '{':
        if (depth + 1 > MAX_NESTING) return fail(RECURSION_LIMIT, pos_ + 1);
        ++pos_;
        ok = object(out, depth + 1);
        break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          ok = number(out);
        } else {
          return fail(EXPECTED_VALUE, pos_ + 1);
        }
    }
    out.end_ = pos_;
    return ok;
  }

  bool literal(std::string_view word) {
    ++pos_;  // the first letter was matched by the caller
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return fail(EOF_VALUE, pos_);
      if (text_[pos_++] != word[i]) return fail(EXPECTED_IDENT, pos_);
    }
    return true;
  }

  bool number(Value& out) {
    const std::size_t begin = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail(EOF_VALUE, pos_);
    const char first = text_[pos_++];
    std::uint64_t significand = 0;
    bool fits = true;
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return fail(INVALID_NUMBER, pos_ + 1);  // one leading zero only
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
      while (!at_end() && is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (fits && significand > (MAX - digit) / 10) fits = false;
        if (fits) significand = significand * 10 + digit;
        ++pos_;
      }
    } else {
      return fail(INVALID_NUMBER, pos_);
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      const std::size_t digits = ++pos_;
      while (!at_end() && is_digit(peek())) ++pos_;
      if (pos_ == digits) return at_end() ? fail(EOF_VALUE, pos_) : fail(INVALID_NUMBER, pos_ + 1);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail(EOF_VALUE, pos_);
      if (!is_digit(text_[pos_++])) return fail(INVALID_NUMBER, pos_);
      while (!at_end() && is_digit(peek())) ++pos_;
    }

    if (integral && fits) {
      if (!negative) {
        out.kind_ = Kind::Unsigned;
        out.unsigned_ = significand;
        return true;
      }
      // "-0" has no negative integer to be; it stays the float -0.0 so that
      // writing it back keeps its sign.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out.kind_ = Kind::Negative;
        out.negative_ = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        return true;
      }
    }
    const std::string_view digits = text_.substr(begin, pos_ - begin);
    double parsed = 0.0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (result.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(digits)) return fail(NUMBER_OUT_OF_RANGE, pos_);
      parsed = negative ? -0.0 : 0.0;  // too small for any double: rounds to zero
    }
    out.kind_ = Kind::Float;
    out.float_ = parsed;
    return true;
  }

  // After the opening quote. Leaves the decoded text in the character storage.
  bool string_value(Value& out) {
    auto& chars = doc_.chars_;
    const std::size_t start = chars.size();
    std::size_t run = pos_;  // start of the bytes not yet copied
    const std::size_t n = text_.size();
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        chars.insert(chars.end(), text_.data() + run, text_.data() + pos_);
        ++pos_;
        out.kind_ = Kind::String;
        out.index_ = start;
        out.size_ = chars.size() - start;
        return true;
      }
      if (c == '\\') {
        chars.insert(chars.end(), text_.data() + run, text_.data() + pos_);
        ++pos_;
        if (!escape()) return false;
        run = pos_;
      } else if (c < 0x20) {
        return fail(CONTROL_CHARACTER, pos_ + 1);
      } else if (c < 0x80) {
        ++pos_;
      } else {
        const Utf8Check check = check_utf8(text_, pos_);
        if (check.length == 0) {
          return check.truncated ? fail(EOF_STRING, n) : fail(INVALID_CODE_POINT, check.bad_at + 1);
        }
        pos_ += check.length;
      }
    }
    return fail(EOF_STRING, n);
  }

  // After the backslash.
  bool escape() {
    if (at_end()) return fail(EOF_STRING, pos_);
    auto& chars = doc_.chars_;
    switch (text_[pos_++]) {
      case '"': chars.push_back('"'); return true;
      case '\\': chars.push_back('\\'); return true;
      case '/': chars.push_back('/'); return true;
      case 'b': chars.push_back('\b'); return true;
      case 'f': chars.push_back('\f'); return true;
      case 'n': chars.push_back('\n'); return true;
      case 'r': chars.push_back('\r'); return true;
      case 't': chars.push_back('\t'); return true;
      case 'u': return unicode_escape();
      default: return fail(INVALID_ESCAPE, pos_);
    }
  }

  bool hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) return fail(EOF_STRING, text_.size());
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[pos_++]);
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
      append_utf8(doc_.chars_, unit);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail(EOF_STRING, pos_);
      if (text_[pos_++] != expected) return fail(END_OF_HEX_ESCAPE, pos_);
    }
    std::uint32_t trailing;
    if (!hex4(trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(LONE_LEADING_SURROGATE, pos_);
    append_utf8(doc_.chars_, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
    return true;
  }

  // After the opening bracket.
  bool array(Value& out, std::size_t depth) {
    const std::size_t base = item_stack_.size();
    skip_whitespace();
    if (at_end()) return fail(EOF_LIST, pos_);
    if (peek() != ']') {
      while (true) {
        Value item;
        if (!value(item, depth)) return false;
        item_stack_.push_back(item);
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
    out.kind_ = Kind::Array;
    out.index_ = doc_.items_.size();
    out.size_ = item_stack_.size() - base;
    doc_.items_.insert(doc_.items_.end(), item_stack_.begin() + static_cast<std::ptrdiff_t>(base), item_stack_.end());
    item_stack_.resize(base);
    return true;
  }

  // After the opening brace.
  bool object(Value& out, std::size_t depth) {
    const std::size_t base = member_stack_.size();
    skip_whitespace();
    if (at_end()) return fail(EOF_OBJECT, pos_);
    if (peek() != '}') {
      if (peek() != '"') return fail(KEY_MUST_BE_STRING, pos_ + 1);
      while (true) {
        Member member;
        member.key.begin_ = pos_;
        ++pos_;
        if (!string_value(member.key)) return false;
        member.key.end_ = pos_;
        skip_whitespace();
        if (at_end()) return fail(EOF_OBJECT, pos_);
        if (peek() != ':') return fail(EXPECTED_COLON, pos_ + 1);
        ++pos_;
        if (!value(member.value, depth)) return false;
        member_stack_.push_back(member);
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
    out.kind_ = Kind::Object;
    out.index_ = doc_.members_.size();
    out.size_ = member_stack_.size() - base;
    doc_.members_.insert(doc_.members_.end(), member_stack_.begin() + static_cast<std::ptrdiff_t>(base),
                         member_stack_.end());
    member_stack_.resize(base);
    return true;
  }

  // Turns the storage indices of strings and containers into pointers, now
  // that the storage will not move any more.
  void resolve() noexcept {
    const char* chars = doc_.chars_.data();
    const Value* items = doc_.items_.data();
    const Member* members = doc_.members_.data();
    auto fix = [&](Value& v) {
      switch (v.kind_) {
        case Kind::String: v.chars_ = chars + v.index_; break;
        case Kind::Array: v.items_ = items + v.index_; break;
        case Kind::Object: v.members_ = members + v.index_; break;
        default: break;
      }
    };
    fix(doc_.root_);
    for (Value& v : doc_.items_) fix(v);
    for (Member& m : doc_.members_) {
      fix(m.key);
      fix(m.value);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Document doc_;
  std::vector<Value> item_stack_;
  std::vector<Member> member_stack_;
  const char* error_ = "";
  std::size_t error_consumed_ = 0;
};

Result<Document> read(std::string_view text) { return Reader(text).run(); }

}  // namespace velt::json
