// A read-only JSON value tree as the reader builds it: objects keep every
// member in source order (duplicates included), numbers keep their kind, and
// every value remembers where its text lies so typed readers can point at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velt::json {

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // an integer written without fraction or exponent, 0 to 2^64-1
  Negative,  // an integer written without fraction or exponent, -2^63 to -1
  Float,     // any other number: fraction, exponent, "-0", or beyond the 64-bit ranges
  String,
  Array,
  Object,
};

struct Member;
class Reader;

// One node of a Document. Values are views: their strings and children live in
// the Document that produced them and stay valid as long as it does.
class Value {
 public:
  Value() noexcept : unsigned_(0) {}

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_boolean() const noexcept { return kind_ == Kind::Boolean; }
  bool is_unsigned() const noexcept { return kind_ == Kind::Unsigned; }
  bool is_negative() const noexcept { return kind_ == Kind::Negative; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Each accessor requires the matching kind.
  bool as_boolean() const noexcept { return boolean_; }
  std::uint64_t as_unsigned() const noexcept { return unsigned_; }
  std::int64_t as_negative() const noexcept { return negative_; }
  double as_float() const noexcept { return float_; }
  std::string_view as_string() const noexcept { return {chars_, size_}; }  // valid UTF-8
  std::span<const Value> items() const noexcept { return {items_, size_}; }
  std::span<const Member> members() const noexcept;

  // The value of the last member with this exact key (a later duplicate wins),
  // or nullptr when there is none or this is not an object.
  const Value* find(std::string_view key) const noexcept;

  // Byte offsets of the value's text in the source: [begin, end).
  std::size_t begin_offset() const noexcept { return begin_; }
  std::size_t end_offset() const noexcept { return end_; }

 private:
  friend class Reader;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  // While reading, strings and containers hold an index (into the document's
  // character or node storage); once reading is done they hold pointers.
  union {
    std::uint64_t unsigned_;
    std::int64_t negative_;
    double float_;
    std::size_t index_;
    const char* chars_;
    const Value* items_;
    const Member* members_;
  };
  std::size_t size_ = 0;  // string length in bytes or number of children
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Member {
  Value key;  // always a string; its end_offset() is just after the closing quote
  Value value;
};

inline std::span<const Member> Value::members() const noexcept { return {members_, size_}; }

// Owns the storage of one parsed text. Move-only: values point into it, and a
// move keeps the storage where it is.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const noexcept { return root_; }

 private:
  friend class Reader;

  Value root_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<char> chars_;  // decoded strings, back to back
};

// Same shape and contents, source positions ignored; floats compare bit for
// bit (so 0.0 and -0.0 differ); object members compare in order.
bool same_tree(const Value& a, const Value& b) noexcept;

}  // namespace velt::json
