// The snapshot document as plain data, and its JSON text both ways. The
// regulator-facing export_json/from_json are thin layers over these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/result.h"
#include "regulator/correction/correction_pattern.h"
#include "session/learned_state.h"

namespace velt::regulator::snapshot {

struct SnapshotDocument {
  std::string user_id;
  session::LearnedState learned;
  // Each pattern under the topic cluster it is stored under ("correction_patterns").
  std::vector<std::pair<std::string, CorrectionPattern>> patterns;
  friend bool operator==(const SnapshotDocument&, const SnapshotDocument&) = default;
};

// The same document by reference, for writing a live regulator without copying its maps.
struct DocumentView {
  std::string_view user_id;
  session::GainMode gain_mode;
  std::uint32_t tick;
  const session::SuccessByCluster& response_success;
  const session::StrategiesByCluster& response_strategies;
  const std::vector<std::pair<std::string, CorrectionPattern>>& patterns;
};

// Compact text: {"user_id","learned":{"gain_mode","tick","response_success",
// "response_strategies"},"correction_patterns":{cluster:{...}}}, record fields
// in that order, map entries in the order of the maps (patterns in the order
// given). A NaN or infinite float is written as null. Cannot fail.
std::string write_document(const SnapshotDocument& document);
std::string write_document(const DocumentView& document);

// Reads a document written by write_document, or any equivalent text:
//
// - Each record (the document, the learned state, a success entry, a pattern)
//   may be an object or an array of its field values in field order. An array
//   may leave out the trailing optional field; too few values fail with
//   "invalid length N, expected struct X with K elements", too many with
//   "trailing characters". Anything else fails with "invalid type: <found>,
//   expected struct X".
// - Object keys are exact; unknown keys are ignored whatever their value; a
//   field given twice is "duplicate field `k`", a required field missing is
//   "missing field `k`". "correction_patterns" and "example_corrections" are
//   optional and default to empty.
// - In the maps any string is a key; a later duplicate key replaces the earlier entry.
// - Integers must fit their field ("invalid value: integer `-1`, expected u32";
//   "invalid type: floating point `1.5`, expected u32"); floats take any number
//   but not null; "gain_mode" is "phasic", "tonic" or "neutral", or a
//   one-member object {name: null}, otherwise "unknown variant `x`, expected
//   one of `phasic`, `tonic`, `neutral`".
//
// The <found> part of "invalid type" and "invalid value" describes the value:
// null, boolean `true`, integer `5` (an integer beyond 64 bits as written),
// floating point `1.5` (in the writer's float notation), string "x" (as JSON
// writes the string), sequence, map. Integers are judged by their value, so
// "-0" is the integer 0. What was expected is "struct
// X", "a string", "a map", "a sequence", "u32", "u64", "f64", "enum GainMode"
// or "unit" (the null of the one-member gain-mode object).
//
// Reading goes front to back and stops at the first fault met; the text after
// it is never read, so a wrong value is reported even when malformed text
// follows, and malformed text before it wins. Positions: syntax errors stop
// where the reader stopped; a wrong scalar is reported just after it, a wrong
// array or object just after its opening bracket, a duplicate field just after
// its key, "missing field" and "invalid length" just after the record's
// closing brace or bracket, surplus array values at the first byte of the
// first surplus value. Values of unknown keys fail only on syntax and nesting.
json::Result<SnapshotDocument> read_document(std::string_view json_text);

}  // namespace velt::regulator::snapshot
