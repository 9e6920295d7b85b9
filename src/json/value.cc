// Member lookup and structural comparison of value trees.
#include "json/value.h"

#include <bit>

namespace velt::json {

const Value* Value::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  const auto all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->key.as_string() == key) return &it->value;
  }
  return nullptr;
}

bool same_tree(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.as_boolean() == b.as_boolean();
    case Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::Negative: return a.as_negative() == b.as_negative();
    case Kind::Float: return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      const auto x = a.items();
      const auto y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_tree(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const auto x = a.members();
      const auto y = b.members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key.as_string() != y[i].key.as_string() || !same_tree(x[i].value, y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace velt::json
