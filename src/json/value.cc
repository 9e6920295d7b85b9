// Member lookup and structural comparison of value trees.
#include "json/value.h"

#include <bit>

namespace velt::json {

// With no nodes, as in a default-constructed Document, the root is a function-local static Null
// value; otherwise it is the first node, since the tree is stored root first.
const Value& Document::root() const noexcept {
  static const Value NULL_VALUE;
  return nodes_.empty() ? NULL_VALUE : nodes_.front();
}

const Value* Value::find(std::string_view key) const noexcept {
  const Value* found = nullptr;
  // There is no early exit: every member is checked, so a later duplicate key overwrites an
  // earlier match; a non-object gives an empty range and so nullptr.
  for (const Member m : members()) {
    if (m.key.as_string() == key) found = &m.value;
  }
  return found;
}

bool same_tree(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.as_boolean() == b.as_boolean();
    case Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::Negative: return a.as_negative() == b.as_negative();
    // Because the bits are compared, two NaNs with identical bits count as equal, which == would
    // reject.
    case Kind::Float: return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      if (a.items().size() != b.items().size()) return false;
      auto y = b.items().begin();
      for (const Value& x : a.items()) {
        if (!same_tree(x, *y)) return false;
        ++y;
      }
      return true;
    }
    case Kind::Object: {
      if (a.members().size() != b.members().size()) return false;
      auto y = b.members().begin();
      for (const Member x : a.members()) {
        const Member other = *y;
        // Members pair up by position, so equal keys in a different order make different trees.
        if (x.key.as_string() != other.key.as_string() || !same_tree(x.value, other.value)) return false;
        ++y;
      }
      return true;
    }
  }
  return false;
}

}  // namespace velt::json
