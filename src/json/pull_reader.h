// A pull reader over JSON text: the caller asks for one value, key or
// separator at a time, so a typed reader can stop at the first thing it does
// not accept, before the text that follows has been read at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json/result.h"
#include "json/scan.h"
#include "json/value.h"
#include "text/utf8.h"

namespace velt::json {

// Arrays and objects may nest this deep; one more level is "recursion limit exceeded".
constexpr std::size_t MAX_NESTING = 128;

// The first token of a value: a scalar whole, or the opening bracket of an
// array or object (kind Array or Object), whose contents come next.
struct Token {
  Kind kind = Kind::Null;
  bool boolean = false;  // Boolean: the value; Float: written without fraction or exponent
  union {
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value;
    double float_value;
  };
  std::string_view string;  // String: the decoded text, valid UTF-8, valid until the reader is gone
  std::size_t begin = 0;    // offset of the token's first byte
  std::size_t end = 0;      // offset just after the token (after the bracket of a container)

  // Every Unsigned and Negative value, and the Floats that stand for integers beyond 64 bits.
  bool written_as_integer() const noexcept {
    return kind == Kind::Unsigned || kind == Kind::Negative || (kind == Kind::Float && boolean);
  }
};

// Reads one text from the front. Every call returns false once the reading
// has failed, and the failure stays where it was first met: the reader's
// fixed descriptions ("EOF while parsing a list", "expected `,` or `]`",
// "trailing characters", ...) or one of the caller's own (fail()).
//
// Strings are decoded strictly: \u escapes are joined into code points
// (unpaired surrogates refused) and raw bytes that are not well-formed UTF-8
// are refused with "invalid unicode code point" rather than repaired.
class PullReader {
 public:
  // Strings without escapes are views into `text`; the others are decoded
  // into a buffer the reader allocates on the first escape.
  explicit PullReader(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}
  // Strings without escapes are views into `text`; the others are decoded
  // into `escapes`, a buffer of at least text.size() + 1 bytes owned by the caller.
  struct EscapesInto {
    char* buffer;
  };
  PullReader(std::string_view text, EscapesInto escapes) noexcept
      : data_(text.data()), size_(text.size()), out_(escapes.buffer) {}
  // Every string is decoded into `strings`, a buffer of at least text.size() + 1
  // bytes owned by the caller, back to back in reading order.
  PullReader(std::string_view text, char* strings) noexcept
      : data_(text.data()), size_(text.size()), out_(strings), copy_all_(true) {}
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  // The next value: a scalar is read whole; of an array or object only the
  // opening bracket, after which next_item or next_key walk its contents.
  bool next(Token& out);

  // In an array, just after its opening bracket (`first`) or after an item:
  // `more` tells whether an item follows (the cursor then stands on its first
  // byte), otherwise the closing bracket has been read.
  bool next_item(bool first, bool& more);

  // In an object, just after its opening brace (`first`) or after a member's
  // value: `more` tells whether a member follows, whose key is then read up to
  // its closing quote; otherwise the closing brace has been read.
  bool next_key(bool first, bool& more, Token& key);

  // The colon between a key and its value.
  bool colon();

  // Reads the next value and whatever it holds, checking only its syntax and
  // nesting: numbers are never converted, so 1e999 passes here.
  bool skip_value();
  // The same for the contents of a value whose first token has been read.
  bool skip_rest(const Token& started);

  // Whitespace up to the end of the text, else "trailing characters".
  bool finish();

  // Bytes consumed so far; after a failure, where reading stopped.
  std::size_t position() const noexcept { return pos_; }

  // Stops the reading with a failure of the caller's own, counting
  // `consumed` bytes as read. Always returns false.
  bool fail(std::string description, std::size_t consumed);

  bool failed() const noexcept { return failed_; }
  ParseError error() const;
  std::string_view text() const noexcept { return {data_, size_}; }

 private:
  bool at_end() const noexcept { return pos_ >= size_; }
  void skip_whitespace() noexcept {
    while (pos_ < size_ && is_json_whitespace(data_[pos_])) ++pos_;
  }
  static bool is_json_whitespace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  bool stop(const char* description, std::size_t consumed);
  bool literal(std::string_view word);
  bool number(Token& out);
  bool number_beyond_fast_path(Token& out, std::size_t begin, std::size_t end, bool negative, bool integral);
  bool skip_number();
  bool string(Token& out);
  bool string_with_escapes(Token& out, std::size_t start, std::size_t pos);
  bool escape(std::size_t& pos, char*& out);
  bool hex4(std::size_t& pos, std::uint32_t& value);
  bool open(Token& out, Kind kind);

  const char* const data_;
  const std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;        // containers open around the cursor
  char* out_ = nullptr;          // where the next decoded string goes
  bool copy_all_ = false;        // every string into out_, not only those with escapes
  bool failed_ = false;
  std::unique_ptr<char[]> own_;  // decoded strings when the caller gave no buffer
  std::string description_;
  std::size_t consumed_ = 0;
};

// Positions: the line is the number of line feeds among the first `consumed`
// bytes plus one; the column is the number of those bytes after the last line
// feed. Readers count the byte that caused a failure as consumed, so "[1 x]"
// stops at column 4 and the empty text at column 0.
ParseError error_at(std::string_view text, std::size_t consumed, std::string description);

// --- the hot paths, inline -------------------------------------------------------

inline bool PullReader::next(Token& out) {
  if (failed_) return false;
  skip_whitespace();
  if (at_end()) return stop("EOF while parsing a value", pos_);
  out.begin = pos_;
  out.boolean = false;
  bool ok;
  switch (data_[pos_]) {
    case '"':
      ++pos_;
      ok = string(out);
      break;
    case '[': return open(out, Kind::Array);
    case '{': return open(out, Kind::Object);
    case 'n':
      out.kind = Kind::Null;
      ok = literal("null");
      break;
    case 't':
      out.kind = Kind::Boolean;
      out.boolean = true;
      ok = literal("true");
      break;
    case 'f':
      out.kind = Kind::Boolean;
      ok = literal("false");
      break;
    default:
      if (data_[pos_] == '-' || (data_[pos_] >= '0' && data_[pos_] <= '9')) {
        ok = number(out);
      } else {
        return stop("expected value", pos_ + 1);
      }
  }
  out.end = pos_;
  return ok;
}

inline bool PullReader::open(Token& out, Kind kind) {
  if (depth_ == MAX_NESTING) return stop("recursion limit exceeded", pos_ + 1);
  ++depth_;
  ++pos_;
  out.kind = kind;
  out.end = pos_;
  return true;
}

inline bool PullReader::next_item(bool first, bool& more) {
  if (failed_) return false;
  skip_whitespace();
  if (at_end()) return stop("EOF while parsing a list", pos_);
  if (data_[pos_] == ']') {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (data_[pos_] != ',') return stop("expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_whitespace();
    if (at_end()) return stop("EOF while parsing a value", pos_);
    if (data_[pos_] == ']') return stop("trailing comma", pos_ + 1);
  }
  more = true;
  return true;
}

inline bool PullReader::next_key(bool first, bool& more, Token& key) {
  if (failed_) return false;
  skip_whitespace();
  if (at_end()) return stop("EOF while parsing an object", pos_);
  if (data_[pos_] == '}') {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (data_[pos_] != ',') return stop("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_whitespace();
    if (at_end()) return stop("EOF while parsing a value", pos_);
    if (data_[pos_] == '}') return stop("trailing comma", pos_ + 1);
  }
  if (data_[pos_] != '"') return stop("key must be a string", pos_ + 1);
  more = true;
  key.kind = Kind::String;
  key.begin = pos_;
  ++pos_;
  if (!string(key)) return false;
  key.end = pos_;
  return true;
}

inline bool PullReader::colon() {
  if (failed_) return false;
  skip_whitespace();
  if (at_end()) return stop("EOF while parsing an object", pos_);
  if (data_[pos_] != ':') return stop("expected `:`", pos_ + 1);
  ++pos_;
  return true;
}

// After the opening quote. Plain runs and well-formed multi-byte sequences
// are left where they are; only an escape makes the string need decoding.
inline bool PullReader::string(Token& out) {
  const std::size_t start = pos_;
  std::size_t pos = start;
  while (true) {
    pos = skip_plain(data_, pos, size_);
    if (pos == size_) return stop("EOF while parsing a string", size_);
    const auto c = static_cast<unsigned char>(data_[pos]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return string_with_escapes(out, start, pos);
    const text::Utf8Check check = text::check_utf8(std::string_view(data_, size_), pos);
    if (check.length == 0) return string_with_escapes(out, start, pos);  // reports the failure
    pos += check.length;
  }
  out.kind = Kind::String;
  const std::size_t length = pos - start;
  if (copy_all_) {
    std::memcpy(out_, data_ + start, length);
    out.string = {out_, length};
    out_ += length;
  } else {
    out.string = {data_ + start, length};
  }
  pos_ = pos + 1;
  return true;
}

}  // namespace velt::json
