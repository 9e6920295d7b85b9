// The pull reader's slower paths: numbers, strings that need decoding,
// skipping, and failures with their positions.
#include "json/pull_reader.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace velt::json {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether the eight bytes at `p` are all decimal digits, and if so their value.
bool eight_digits(const char* p, std::uint64_t& value) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Every byte 0x30..0x39: its high nibble is 3, and adding 6 keeps it so.
  if (((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) !=
      0x3333333333333333ULL) {
    return false;
  }
  if constexpr (std::endian::native != std::endian::little) {
    value = 0;
    for (int i = 0; i < 8; ++i) value = value * 10 + static_cast<std::uint64_t>(p[i] - '0');
    return true;
  }
  // The first byte is the most significant digit: pair digits, then pairs, then quads.
  w -= 0x3030303030303030ULL;
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFULL;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFULL;
  w = (w * 10000 + (w >> 32)) & 0x00000000FFFFFFFFULL;
  value = w;
  return true;
}

#if defined(__SIZEOF_INT128__)
// significand / 10^k rounded to the nearest double (ties to even), for
// 2^53 < significand < 2^64 and 0 < k <= 22. As 10^k = 2^k * 5^k, this is
// the quotient by 5^k (below 2^52) scaled by 2^-k; the quotient is taken with
// 64 more bits, which leaves at least 66 of them, so its remainder only
// breaks ties. The result, at least 1e-22 and below 2^64, is a normal double.
double exact_quotient(std::uint64_t significand, int k) noexcept {
  static constexpr std::uint64_t POWERS_OF_FIVE[] = {1ULL,
                                                      5ULL,
                                                      25ULL,
                                                      125ULL,
                                                      625ULL,
                                                      3125ULL,
                                                      15625ULL,
                                                      78125ULL,
                                                      390625ULL,
                                                      1953125ULL,
                                                      9765625ULL,
                                                      48828125ULL,
                                                      244140625ULL,
                                                      1220703125ULL,
                                                      6103515625ULL,
                                                      30517578125ULL,
                                                      152587890625ULL,
                                                      762939453125ULL,
                                                      3814697265625ULL,
                                                      19073486328125ULL,
                                                      95367431640625ULL,
                                                      476837158203125ULL,
                                                      2384185791015625ULL};
  __extension__ typedef unsigned __int128 u128;
  const std::uint64_t divisor = POWERS_OF_FIVE[k];
  const u128 numerator = static_cast<u128>(significand) << 64;
  const u128 quotient = numerator / divisor;
  const bool inexact = numerator % divisor != 0;
  const auto high = static_cast<std::uint64_t>(quotient >> 64);  // not zero: the quotient is at least 2^65
  const int bits = 128 - std::countl_zero(high);
  const int shift = bits - 53;  // at least 13
  std::uint64_t mantissa = static_cast<std::uint64_t>(quotient >> shift);
  const u128 rest = quotient & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  if (rest > half || (rest == half && (inexact || (mantissa & 1) != 0))) ++mantissa;
  int scale = shift - 64 - k;
  if (mantissa == (std::uint64_t{1} << 53)) {
    mantissa >>= 1;
    ++scale;
  }
  // mantissa * 2^scale with mantissa in [2^52, 2^53): the leading bit is implicit.
  const auto biased = static_cast<std::uint64_t>(scale + 52 + 1023);
  return std::bit_cast<double>((biased << 52) | (mantissa & ((std::uint64_t{1} << 52) - 1)));
}
#endif

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

bool PullReader::stop(const char* description, std::size_t consumed) {
  failed_ = true;
  description_ = description;
  consumed_ = consumed;
  return false;
}

bool PullReader::fail(std::string description, std::size_t consumed) {
  if (failed_) return false;  // the first failure is the one that stopped the reading
  failed_ = true;
  description_ = std::move(description);
  consumed_ = consumed;
  return false;
}

ParseError PullReader::error() const { return error_at(text(), consumed_, description_); }

bool PullReader::finish() {
  if (failed_) return false;
  skip_whitespace();
  if (pos_ < size_) return stop("trailing characters", pos_ + 1);
  return true;
}

bool PullReader::skip_value() {
  if (failed_) return false;
  skip_whitespace();
  if (pos_ < size_ && (data_[pos_] == '-' || is_digit(data_[pos_]))) return skip_number();
  Token started;
  return next(started) && skip_rest(started);
}

bool PullReader::skip_rest(const Token& started) {
  bool more;
  if (started.kind == Kind::Array) {
    for (bool first = true;; first = false) {
      if (!next_item(first, more)) return false;
      if (!more) return true;
      if (!skip_value()) return false;
    }
  }
  if (started.kind == Kind::Object) {
    Token key;
    for (bool first = true;; first = false) {
      if (!next_key(first, more, key)) return false;
      if (!more) return true;
      if (!colon() || !skip_value()) return false;
    }
  }
  return true;
}

bool PullReader::literal(std::string_view word) {
  ++pos_;  // the first letter was matched by the caller
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_end()) return stop("EOF while parsing a value", pos_);
    if (data_[pos_++] != word[i]) return stop("expected ident", pos_);
  }
  return true;
}

bool PullReader::number(Token& out) {
  const char* const data = data_;
  const std::size_t size = size_;
  const std::size_t begin = pos_;
  std::size_t pos = begin;
  auto digit_at = [&](std::size_t i) { return i < size && is_digit(data[i]); };

  const bool negative = data[pos] == '-';
  if (negative) ++pos;
  if (pos == size) return stop("EOF while parsing a value", pos);
  const char first = data[pos++];
  std::uint64_t significand = 0;
  bool fits = true;
  if (first == '0') {
    if (digit_at(pos)) return stop("invalid number", pos + 1);  // one leading zero only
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
    return stop("invalid number", pos);
  }
  bool integral = true;
  // For the exact path below: the digits after the point also go into the
  // significand (as long as it fits), and the exponent is summed up.
  long long fraction_digits = 0;
  long long exponent = 0;
  if (pos < size && data[pos] == '.') {
    integral = false;
    const std::size_t digits = ++pos;
    constexpr std::uint64_t LIMIT = (std::numeric_limits<std::uint64_t>::max() - 9) / 10;
    // Eight digits at once while the significand is small enough that each of
    // them would have been taken one by one below (it stays under LIMIT).
    while (significand < 10'000'000'000ULL && size - pos >= 8) {
      std::uint64_t eight;
      if (!eight_digits(data + pos, eight)) break;
      significand = significand * 100'000'000ULL + eight;
      fraction_digits += 8;
      pos += 8;
    }
    while (digit_at(pos)) {
      if (fits && significand <= LIMIT) {
        significand = significand * 10 + static_cast<std::uint64_t>(data[pos] - '0');
        ++fraction_digits;
      } else {
        fits = false;
      }
      ++pos;
    }
    if (pos == digits) return pos == size ? stop("EOF while parsing a value", pos) : stop("invalid number", pos + 1);
  }
  if (pos < size && (data[pos] == 'e' || data[pos] == 'E')) {
    integral = false;
    ++pos;
    const bool negative_exponent = pos < size && data[pos] == '-';
    if (pos < size && (data[pos] == '+' || data[pos] == '-')) ++pos;
    if (pos == size) return stop("EOF while parsing a value", pos);
    if (!is_digit(data[pos++])) return stop("invalid number", pos);
    exponent = data[pos - 1] - '0';
    while (digit_at(pos)) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (data[pos] - '0');
      ++pos;
    }
    if (negative_exponent) exponent = -exponent;
  }
  pos_ = pos;

  if (!integral && fits && significand <= (std::uint64_t{1} << 53)) {
    // Both the significand and the power of ten are exact doubles, so one
    // multiplication or division rounds the value correctly.
    static constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const long long power = exponent - fraction_digits;
    if (power >= -22 && power <= 22) {
      double value = static_cast<double>(significand);
      value = power < 0 ? value / POWERS_OF_TEN[-power] : value * POWERS_OF_TEN[power];
      out.kind = Kind::Float;
      out.float_value = negative ? -value : value;
      return true;
    }
  }
#if defined(__SIZEOF_INT128__)
  if (!integral && fits && significand > (std::uint64_t{1} << 53)) {
    // Long shortest forms such as 0.45373624999999995: a quotient by a power
    // of ten rounded exactly in integer arithmetic.
    const long long power = exponent - fraction_digits;
    if (power >= -22 && power < 0) {
      const double value = exact_quotient(significand, static_cast<int>(-power));
      out.kind = Kind::Float;
      out.float_value = negative ? -value : value;
      return true;
    }
  }
#endif

  if (integral && fits) {
    // An integer is judged by its value: "-0" is the non-negative integer 0.
    if (!negative || significand == 0) {
      out.kind = Kind::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    if (significand <= (std::uint64_t{1} << 63)) {
      out.kind = Kind::Negative;
      out.negative_value = static_cast<std::int64_t>(std::uint64_t{0} - significand);
      return true;
    }
  }
  return number_beyond_fast_path(out, begin, pos, negative, integral);
}

// A number's syntax without its value, with the refusals number() makes at
// the same positions: a value nobody reads has no range to be out of.
bool PullReader::skip_number() {
  const char* const data = data_;
  const std::size_t size = size_;
  std::size_t pos = pos_;
  auto digit_at = [&](std::size_t i) { return i < size && is_digit(data[i]); };
  if (data[pos] == '-') ++pos;
  if (pos == size) return stop("EOF while parsing a value", pos);
  const char first = data[pos++];
  if (first == '0') {
    if (digit_at(pos)) return stop("invalid number", pos + 1);
  } else if (is_digit(first)) {
    while (digit_at(pos)) ++pos;
  } else {
    return stop("invalid number", pos);
  }
  if (pos < size && data[pos] == '.') {
    const std::size_t digits = ++pos;
    while (digit_at(pos)) ++pos;
    if (pos == digits) return pos == size ? stop("EOF while parsing a value", pos) : stop("invalid number", pos + 1);
  }
  if (pos < size && (data[pos] == 'e' || data[pos] == 'E')) {
    ++pos;
    if (pos < size && (data[pos] == '+' || data[pos] == '-')) ++pos;
    if (pos == size) return stop("EOF while parsing a value", pos);
    if (!is_digit(data[pos++])) return stop("invalid number", pos);
    while (digit_at(pos)) ++pos;
  }
  pos_ = pos;
  return true;
}

bool PullReader::number_beyond_fast_path(Token& out, std::size_t begin, std::size_t end, bool negative,
                                         bool integral) {
  double parsed = 0.0;
  const auto result = std::from_chars(data_ + begin, data_ + end, parsed);
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(std::string_view(data_ + begin, end - begin))) {
      return stop("number out of range", end);
    }
    parsed = negative ? -0.0 : 0.0;  // too small for any double: rounds to zero
  }
  out.kind = Kind::Float;
  out.float_value = parsed;
  out.boolean = integral;  // an integer beyond the 64-bit ranges
  return true;
}

// From `pos` on, the first byte of the string (after `start`) that the plain
// scan could not pass: decodes the whole string into the buffer, or stops at
// the failure it holds.
bool PullReader::string_with_escapes(Token& token, std::size_t start, std::size_t pos) {
  if (out_ == nullptr) {
    // Decoded text is never longer than its source, so one buffer of the
    // text's size holds every string and never moves.
    own_ = std::make_unique_for_overwrite<char[]>(size_ + 1);
    out_ = own_.get();
  }
  // Locals: every store of a decoded byte could otherwise alias the members.
  const char* const data = data_;
  const std::size_t size = size_;
  char* const first = out_;
  std::memcpy(first, data + start, pos - start);
  char* to = first + (pos - start);
  while (true) {
    copy_plain(data, pos, size, to);
    if (pos == size) return stop("EOF while parsing a string", size);
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c == '"') {
      ++pos;
      break;
    }
    if (c == '\\') {
      ++pos;
      if (!escape(pos, to)) return false;
    } else if (c < 0x20) {
      return stop("control character (\\u0000-\\u001F) found while parsing a string", pos + 1);
    } else {
      const text::Utf8Check check = text::check_utf8(text(), pos);
      if (check.length == 0) {
        return check.truncated ? stop("EOF while parsing a string", size)
                               : stop("invalid unicode code point", check.bad_at + 1);
      }
      std::memcpy(to, data + pos, check.length);
      to += check.length;
      pos += check.length;
    }
  }
  pos_ = pos;
  out_ = to;
  token.kind = Kind::String;
  token.string = {first, static_cast<std::size_t>(out_ - first)};
  return true;
}

// After the backslash.
bool PullReader::escape(std::size_t& pos, char*& out) {
  if (pos == size_) return stop("EOF while parsing a string", pos);
  char decoded;
  switch (data_[pos++]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      // A leading surrogate must be followed at once by a "\u" escape of a
      // trailing one; a trailing surrogate on its own is no code point.
      std::uint32_t unit;
      if (!hex4(pos, unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return stop("invalid unicode code point", pos);
      if (unit < 0xD800 || unit > 0xDBFF) {
        out = text::encode_code_point(out, unit);
        return true;
      }
      for (const char expected : {'\\', 'u'}) {
        if (pos == size_) return stop("EOF while parsing a string", pos);
        if (data_[pos++] != expected) return stop("unexpected end of hex escape", pos);
      }
      std::uint32_t trailing;
      if (!hex4(pos, trailing)) return false;
      if (trailing < 0xDC00 || trailing > 0xDFFF) return stop("lone leading surrogate in hex escape", pos);
      out = text::encode_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
      return true;
    }
    default: return stop("invalid escape", pos);
  }
  *out++ = decoded;
  return true;
}

bool PullReader::hex4(std::size_t& pos, std::uint32_t& value) {
  if (size_ - pos < 4) return stop("EOF while parsing a string", size_);
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(data_[pos++]);
    if (digit < 0) return stop("invalid escape", pos);
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

}  // namespace velt::json
