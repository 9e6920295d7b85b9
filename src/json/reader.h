// The strict JSON reader: one value, optionally surrounded by whitespace,
// nested at most MAX_NESTING containers deep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/pull_reader.h"
#include "json/result.h"
#include "json/value.h"

namespace velt::json {

// Parses the whole text into a tree. Failures carry one of the reader's fixed
// descriptions ("EOF while parsing a list", "expected `,` or `]`", "trailing
// characters", ...) and the position where reading stopped.
//
// Strings in the tree are always valid UTF-8: \u escapes are decoded (surrogate
// pairs joined, unpaired surrogates refused) and raw bytes that are not
// well-formed UTF-8 are refused with "invalid unicode code point" rather than
// repaired, since a text that carries them was not produced as JSON text.
Result<Document> read(std::string_view text);

// The same, building the tree in `storage` and reusing the buffers it holds
// from an earlier read (whose values it invalidates). Empty on success; on
// failure the storage holds no tree.
std::optional<ParseError> read_into(std::string_view text, Document& storage);

}  // namespace velt::json
