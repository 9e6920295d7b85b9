// Fuzzes the JSON reader and writer: any input either fails with a position
// inside the text or gives a tree of valid UTF-8 strings that writes back to
// text reading to the same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace {

bool valid_utf8(std::string_view s) { return velt::text::is_valid_utf8(s); }

bool strings_valid(const velt::json::Value& v) {
  using velt::json::Kind;
  switch (v.kind()) {
    case Kind::String: return valid_utf8(v.as_string());
    case Kind::Array:
      for (const auto& item : v.items()) if (!strings_valid(item)) return false;
      return true;
    case Kind::Object:
      for (const auto& m : v.members()) if (!valid_utf8(m.key.as_string()) || !strings_valid(m.value)) return false;
      return true;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = velt::json::read(text);
  if (!first.ok()) {
    const auto& e = first.error();
    if (e.description.empty() || e.line < 1 || e.column > size) __builtin_trap();
    return 0;
  }
  const velt::json::Value& root = first.value().root();
  if (!strings_valid(root)) __builtin_trap();
  if (root.end_offset() > size || root.begin_offset() > root.end_offset()) __builtin_trap();

  std::string written;
  velt::json::write_value(written, root);
  if (!valid_utf8(written)) __builtin_trap();
  const auto second = velt::json::read(written);
  if (!second.ok() || !velt::json::same_tree(root, second.value().root())) __builtin_trap();

  std::string sorted;
  velt::json::write_value_sorted(sorted, root);
  const auto third = velt::json::read(sorted);
  if (!third.ok()) __builtin_trap();
  return 0;
}
