// Fuzzes the snapshot reader: any text is refused with a position inside it,
// no later than where the plain JSON reader finds the text malformed (reading
// stops at the first fault met), or gives a document that writes to text
// reading back to the same document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.h"
#include "regulator/snapshot/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::regulator::snapshot;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = read_document(text);
  const auto tree = velt::json::read(text);
  // The plain reader also refuses numbers no double holds, which the snapshot
  // reader accepts where it ignores a value: that refusal is no malformed text.
  const bool malformed = !tree.ok() && tree.error().description != "number out of range";
  if (!document.ok()) {
    const auto& e = document.error();
    if (e.description.empty() || e.line < 1 || e.column > size) __builtin_trap();
    if (malformed && std::pair(e.line, e.column) > std::pair(tree.error().line, tree.error().column)) __builtin_trap();
    return 0;
  }
  if (malformed) __builtin_trap();  // a document is always well-formed JSON
  const std::string written = write_document(document.value());
  const auto again = read_document(written);
  if (!again.ok() || !(again.value() == document.value())) __builtin_trap();
  if (write_document(again.value()) != written) __builtin_trap();
  return 0;
}
