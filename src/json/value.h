// A read-only JSON value tree as the reader builds it: objects keep every
// member in source order (duplicates included), numbers keep their kind, and
// every value remembers where its text lies so typed readers can point at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace velt::json {

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // an integer written without fraction or exponent, 0 to 2^64-1 ("-0" included)
  Negative,  // an integer written without fraction or exponent, -2^63 to -1
  Float,     // any other number: with fraction or exponent, or an integer beyond the 64-bit ranges
  String,
  Array,
  Object,
};

class Items;
class Members;
class Reader;

// One node of a Document. The nodes of a document lie in one array in source
// order: a container is followed by its whole subtree, an object member by its
// key node and then its value's subtree. Values are therefore only usable in
// place, inside the Document that produced them, for as long as it lives.
class Value {
 public:
  Value() noexcept : unsigned_(0) {}
  // A copy would lose the children that follow the original; moves exist only
  // so that the document's storage can grow.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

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
  // Whether a number was written without fraction or exponent: every Unsigned
  // and Negative value, and the Floats that stand for integers beyond 64 bits.
  bool written_as_integer() const noexcept {
    return kind_ == Kind::Unsigned || kind_ == Kind::Negative || (kind_ == Kind::Float && boolean_);
  }
  std::string_view as_string() const noexcept { return {chars_, size_}; }  // valid UTF-8
  Items items() const noexcept;
  Members members() const noexcept;

  // The value of the last member with this exact key (a later duplicate wins),
  // or nullptr when there is none or this is not an object.
  const Value* find(std::string_view key) const noexcept;

  // Byte offsets of the value's text in the source: [begin, end).
  std::size_t begin_offset() const noexcept { return begin_; }
  std::size_t end_offset() const noexcept { return end_; }

 private:
  friend class Items;
  friend class Members;
  friend class Reader;

  // Nodes from this one to the next sibling: 1 for a scalar, 1 + the subtree for a container.
  std::size_t span() const noexcept { return kind_ >= Kind::Array ? 1 + descendants_ : 1; }

  Kind kind_ = Kind::Null;
  bool boolean_ = false;  // Boolean: the value; Float: written as an integer
  union {
    std::uint64_t unsigned_;
    std::int64_t negative_;
    double float_;
    const char* chars_;
    std::size_t descendants_;  // containers: nodes in the subtree below this one
  };
  std::size_t size_ = 0;  // string length in bytes, or number of items or members
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The items of an array, in order.
class Items {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value*;
    using reference = const Value&;

    iterator() = default;
    explicit iterator(const Value* at) : at_(at) {}
    const Value& operator*() const noexcept { return *at_; }
    const Value* operator->() const noexcept { return at_; }
    iterator& operator++() noexcept {
      at_ += at_->span();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const Value* at_ = nullptr;
  };

  Items() = default;
  Items(const Value* first, const Value* last, std::size_t count) : first_(first), last_(last), count_(count) {}

  iterator begin() const noexcept { return iterator(first_); }
  iterator end() const noexcept { return iterator(last_); }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Walks from the first item: linear in `index`.
  const Value& operator[](std::size_t index) const noexcept {
    auto it = begin();
    while (index-- > 0) ++it;
    return *it;
  }

 private:
  const Value* first_ = nullptr;
  const Value* last_ = nullptr;
  std::size_t count_ = 0;
};

struct Member {
  const Value& key;  // always a string; its end_offset() is just after the closing quote
  const Value& value;
};

// The members of an object, in source order, duplicates included.
class Members {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;

    iterator() = default;
    explicit iterator(const Value* key) : key_(key) {}
    Member operator*() const noexcept { return Member{key_[0], key_[1]}; }
    iterator& operator++() noexcept {
      key_ += 1 + key_[1].span();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const Value* key_ = nullptr;
  };

  Members() = default;
  Members(const Value* first, const Value* last, std::size_t count) : first_(first), last_(last), count_(count) {}

  iterator begin() const noexcept { return iterator(first_); }
  iterator end() const noexcept { return iterator(last_); }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Walks from the first member: linear in `index`.
  Member operator[](std::size_t index) const noexcept {
    auto it = begin();
    while (index-- > 0) ++it;
    return *it;
  }

 private:
  const Value* first_ = nullptr;
  const Value* last_ = nullptr;
  std::size_t count_ = 0;
};

inline Items Value::items() const noexcept {
  if (kind_ != Kind::Array) return {};
  return Items(this + 1, this + 1 + descendants_, size_);
}

inline Members Value::members() const noexcept {
  if (kind_ != Kind::Object) return {};
  return Members(this + 1, this + 1 + descendants_, size_);
}

// Owns the storage of one parsed text. Move-only: values point into it, and a
// move keeps the storage where it is.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const noexcept;

 private:
  friend class Reader;

  std::vector<Value> nodes_;        // the tree in source order; the root first
  std::unique_ptr<char[]> chars_;   // decoded strings, back to back; never reallocated during a read
  std::size_t chars_capacity_ = 0;
};

// Same shape and contents, source positions ignored; floats compare bit for
// bit (so 0.0 and -0.0 differ); object members compare in order.
bool same_tree(const Value& a, const Value& b) noexcept;

}  // namespace velt::json
