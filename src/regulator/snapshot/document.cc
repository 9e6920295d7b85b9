// Writing the snapshot document, and reading it with a typed reader over the
// JSON value tree that checks every record, field and value.
#include "regulator/snapshot/document.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velt::regulator::snapshot {

namespace {

using json::Kind;
using json::Value;
using session::GainMode;
using session::SuccessEntry;

// --- writing -------------------------------------------------------------------

void write_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out.push_back(':');
}

void write_success_entry(std::string& out, const SuccessEntry& entry) {
  out.append("{\"success_rate\":");
  json::write_float(out, entry.success_rate);
  out.append(",\"count\":");
  json::write_unsigned(out, entry.count);
  out.push_back('}');
}

void write_success_map(std::string& out, const session::SuccessByCluster& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, entry] : map) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, key);
    write_success_entry(out, entry);
  }
  out.push_back('}');
}

void write_pattern(std::string& out, const CorrectionPattern& pattern) {
  out.append("{\"user_id\":");
  json::write_string(out, pattern.user_id);
  out.append(",\"topic_cluster\":");
  json::write_string(out, pattern.topic_cluster);
  out.append(",\"pattern_name\":");
  json::write_string(out, pattern.pattern_name);
  out.append(",\"learned_from_turns\":");
  json::write_unsigned(out, pattern.learned_from_turns);
  out.append(",\"confidence\":");
  json::write_float(out, pattern.confidence);
  out.append(",\"example_corrections\":[");
  bool first = true;
  for (const std::string& example : pattern.example_corrections) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, example);
  }
  out.append("]}");
}

// --- reading -------------------------------------------------------------------

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

struct RecordShape {
  std::string_view name;                    // "RegulatorState", ...
  std::span<const std::string_view> fields;  // in field order
  std::size_t required;                     // the first `required` fields; the rest are optional
};

constexpr std::array<std::string_view, 3> STATE_FIELDS = {"user_id", "learned", "correction_patterns"};
constexpr std::array<std::string_view, 4> LEARNED_FIELDS = {"gain_mode", "tick", "response_success",
                                                            "response_strategies"};
constexpr std::array<std::string_view, 2> ENTRY_FIELDS = {"success_rate", "count"};
constexpr std::array<std::string_view, 6> PATTERN_FIELDS = {"user_id",           "topic_cluster", "pattern_name",
                                                            "learned_from_turns", "confidence",    "example_corrections"};

constexpr RecordShape STATE{"RegulatorState", STATE_FIELDS, 2};
constexpr RecordShape LEARNED{"LearnedState", LEARNED_FIELDS, 4};
constexpr RecordShape ENTRY{"SuccessEntry", ENTRY_FIELDS, 2};
constexpr RecordShape PATTERN{"CorrectionPattern", PATTERN_FIELDS, 5};

constexpr std::array<std::pair<std::string_view, GainMode>, 3> GAIN_MODES = {
    {{"phasic", GainMode::Phasic}, {"tonic", GainMode::Tonic}, {"neutral", GainMode::Neutral}}};

// Equality of two byte runs of the same length, as field names are (4 to 19
// bytes): a few overlapping word compares instead of a call to memcmp.
bool same_short_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n < 8 || n > 24) return std::memcmp(a, b, n) == 0;
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const std::size_t middle = n > 16 ? 8 : 0;  // a third word for 17 to 24 bytes
  return word(a) == word(b) && word(a + n - 8) == word(b + n - 8) && word(a + middle) == word(b + middle);
}

// The position of `key` among the record's fields (the size of the list if it
// is none of them), trying `expected` first.
std::size_t field_index(const RecordShape& shape, std::string_view key, std::size_t expected) noexcept {
  auto is = [&](std::size_t i) {
    const std::string_view field = shape.fields[i];
    return field.size() == key.size() && same_short_bytes(field.data(), key.data(), key.size());
  };
  if (expected < shape.fields.size() && is(expected)) return expected;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (is(i)) return i;
  }
  return shape.fields.size();
}

class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(text) {}

  json::ParseError error() const { return *error_; }

  bool read_state(const Value& v, SnapshotDocument& out) {
    std::map<std::string, CorrectionPattern, std::less<>> patterns;
    const bool ok = read_record(v, STATE, [&](std::size_t field, const Value& value) {
      switch (field) {
        case 0: return read_string(value, out.user_id);
        case 1: return read_learned(value, out.learned);
        default:
          return read_map(value, [&](std::string_view key, const Value& entry) {
            CorrectionPattern read;
            if (!read_pattern(entry, read)) return false;
            patterns.insert_or_assign(patterns.end(), std::string(key), std::move(read));
            return true;
          });
      }
    });
    if (!ok) return false;
    out.patterns.reserve(patterns.size());
    for (auto& [key, p] : patterns) out.patterns.emplace_back(key, std::move(p));
    return true;
  }

 private:
  bool fail(std::size_t consumed, std::string description) {
    error_ = json::error_at(text_, consumed, std::move(description));
    return false;
  }

  bool invalid_type(const Value& v, std::string_view expected) {
    return fail(v.end_offset(), "invalid type: " + describe(v) + ", expected " + std::string(expected));
  }

  // What an "invalid type" or "invalid value" message says was found. An
  // integer too large for 64 bits is still an integer here, quoted as written.
  std::string describe(const Value& v) const {
    std::string out;
    switch (v.kind()) {
      case Kind::Null: return "null";
      case Kind::Boolean: return v.as_boolean() ? "boolean `true`" : "boolean `false`";
      case Kind::Unsigned:
        out = "integer `";
        json::write_unsigned(out, v.as_unsigned());
        break;
      case Kind::Negative:
        out = "integer `";
        json::write_signed(out, v.as_negative());
        break;
      case Kind::Float:
        if (v.written_as_integer()) {
          out = "integer `";
          out.append(text_.substr(v.begin_offset(), v.end_offset() - v.begin_offset()));
        } else {
          out = "floating point `";
          json::write_float(out, v.as_float());
        }
        break;
      case Kind::String:
        out = "string ";
        json::write_string(out, v.as_string());
        return out;
      case Kind::Array: return "sequence";
      case Kind::Object: return "map";
    }
    out.push_back('`');
    return out;
  }

  // A record given as an object (fields by key, any order) or as an array (fields by position).
  template <class ReadField>
  bool read_record(const Value& v, const RecordShape& shape, ReadField&& read_field) {
    if (v.is_array()) {
      std::size_t field = 0;
      for (const Value& item : v.items()) {
        if (field == shape.fields.size()) return fail(item.begin_offset() + 1, "trailing characters");
        if (!read_field(field++, item)) return false;
      }
      if (field < shape.required) {
        return fail(v.end_offset(), "invalid length " + std::to_string(field) + ", expected struct " +
                                        std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
                                        " elements");
      }
      return true;
    }
    if (v.is_object()) {
      std::array<bool, 8> seen{};
      std::size_t expected = 0;  // fields usually come in their own order: try the next one first
      for (const json::Member m : v.members()) {
        const std::string_view key = m.key.as_string();
        const std::size_t field = field_index(shape, key, expected);
        if (field == shape.fields.size()) continue;  // not a field of this record: ignored
        expected = field + 1;
        if (seen[field]) return fail(m.key.end_offset(), "duplicate field `" + std::string(key) + "`");
        seen[field] = true;
        if (!read_field(field, m.value)) return false;
      }
      for (std::size_t field = 0; field < shape.required; ++field) {
        if (!seen[field]) return fail(v.end_offset(), "missing field `" + std::string(shape.fields[field]) + "`");
      }
      return true;
    }
    return invalid_type(v, "struct " + std::string(shape.name));
  }

  // Map entries come in ascending key order when written by write_document, so
  // the callers insert with the end as hint: constant time for each such entry.
  template <class ReadEntry>
  bool read_map(const Value& v, ReadEntry&& read_entry) {
    if (!v.is_object()) return invalid_type(v, "a map");
    for (const json::Member m : v.members()) {
      if (!read_entry(m.key.as_string(), m.value)) return false;
    }
    return true;
  }

  bool read_string(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out.assign(v.as_string());
    return true;
  }

  bool read_unsigned_integer(const Value& v, std::uint64_t max, std::string_view type, std::uint64_t& out) {
    if (v.is_unsigned() && v.as_unsigned() <= max) {
      out = v.as_unsigned();
      return true;
    }
    if (v.written_as_integer()) {
      return fail(v.end_offset(), "invalid value: " + describe(v) + ", expected " + std::string(type));
    }
    return invalid_type(v, type);
  }

  bool read_u32(const Value& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_unsigned_integer(v, U32_MAX, "u32", wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }

  bool read_u64(const Value& v, std::uint64_t& out) {
    return read_unsigned_integer(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
  }

  bool read_f64(const Value& v, double& out) {
    switch (v.kind()) {
      case Kind::Unsigned: out = static_cast<double>(v.as_unsigned()); return true;
      case Kind::Negative: out = static_cast<double>(v.as_negative()); return true;
      case Kind::Float: out = v.as_float(); return true;
      default: return invalid_type(v, "f64");
    }
  }

  bool read_gain_mode_named(std::string_view name, std::size_t end, GainMode& out) {
    for (const auto& [known, mode] : GAIN_MODES) {
      if (name == known) {
        out = mode;
        return true;
      }
    }
    return fail(end, "unknown variant `" + std::string(name) + "`, expected one of `phasic`, `tonic`, `neutral`");
  }

  // A name, or a one-member object {name: null}.
  bool read_gain_mode(const Value& v, GainMode& out) {
    if (v.is_string()) return read_gain_mode_named(v.as_string(), v.end_offset(), out);
    if (v.is_object()) {
      if (v.members().size() != 1) return fail(v.end_offset(), "invalid value: map, expected map with a single key");
      const json::Member only = *v.members().begin();
      if (!read_gain_mode_named(only.key.as_string(), only.key.end_offset(), out)) return false;
      if (!only.value.is_null()) return invalid_type(only.value, "unit");
      return true;
    }
    return invalid_type(v, "enum GainMode");
  }

  bool read_success_entry(const Value& v, SuccessEntry& out) {
    return read_record(v, ENTRY, [&](std::size_t field, const Value& value) {
      return field == 0 ? read_f64(value, out.success_rate) : read_u32(value, out.count);
    });
  }

  bool read_success_map(const Value& v, session::SuccessByCluster& out) {
    return read_map(v, [&](std::string_view key, const Value& value) {
      SuccessEntry entry;
      if (!read_success_entry(value, entry)) return false;
      out.insert_or_assign(out.end(), std::string(key), entry);
      return true;
    });
  }

  bool read_learned(const Value& v, session::LearnedState& out) {
    return read_record(v, LEARNED, [&](std::size_t field, const Value& value) {
      switch (field) {
        case 0: return read_gain_mode(value, out.gain_mode);
        case 1: return read_u32(value, out.tick);
        case 2: return read_success_map(value, out.response_success);
        default:
          return read_map(value, [&](std::string_view key, const Value& inner) {
            session::SuccessByStrategy strategies;
            if (!read_success_map(inner, strategies)) return false;
            out.response_strategies.insert_or_assign(out.response_strategies.end(), std::string(key), std::move(strategies));
            return true;
          });
      }
    });
  }

  bool read_examples(const Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      if (!read_string(item, out.emplace_back())) return false;
    }
    return true;
  }

  bool read_pattern(const Value& v, CorrectionPattern& out) {
    return read_record(v, PATTERN, [&](std::size_t field, const Value& value) {
      switch (field) {
        case 0: return read_string(value, out.user_id);
        case 1: return read_string(value, out.topic_cluster);
        case 2: return read_string(value, out.pattern_name);
        case 3: return read_u64(value, out.learned_from_turns);
        case 4: return read_f64(value, out.confidence);
        default: return read_examples(value, out.example_corrections);
      }
    });
  }

  std::string_view text_;
  std::optional<json::ParseError> error_;
};

}  // namespace

std::string write_document(const SnapshotDocument& document) {
  // Room for the usual case, so the text is not copied as it grows: an entry
  // takes about 60 bytes, a pattern 200 plus its texts.
  std::size_t estimate = 256 + 64 * document.learned.response_success.size();
  for (const auto& [cluster, strategies] : document.learned.response_strategies) estimate += 64 * (strategies.size() + 1);
  for (const auto& [cluster, pattern] : document.patterns) {
    estimate += 256 + 3 * cluster.size();
    for (const std::string& example : pattern.example_corrections) estimate += example.size() + 8;
  }
  std::string out;
  out.reserve(estimate);
  out.append("{\"user_id\":");
  json::write_string(out, document.user_id);
  out.append(",\"learned\":{\"gain_mode\":");
  json::write_string(out, session::gain_mode_name(document.learned.gain_mode));
  out.append(",\"tick\":");
  json::write_unsigned(out, document.learned.tick);
  out.append(",\"response_success\":");
  write_success_map(out, document.learned.response_success);
  out.append(",\"response_strategies\":{");
  bool first = true;
  for (const auto& [cluster, strategies] : document.learned.response_strategies) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, cluster);
    write_success_map(out, strategies);
  }
  out.append("}},\"correction_patterns\":{");
  first = true;
  for (const auto& [cluster, pattern] : document.patterns) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, cluster);
    write_pattern(out, pattern);
  }
  out.append("}}");
  return out;
}

json::Result<SnapshotDocument> read_document(std::string_view json_text) {
  // The tree only lives during this call: its buffers are kept per thread for
  // the next read, unless they grew too large to be worth keeping.
  constexpr std::size_t KEEP_BUFFERS_UP_TO = 1 << 20;
  thread_local json::Document tree;
  struct Release {
    ~Release() {
      if (tree.storage_bytes() > KEEP_BUFFERS_UP_TO) tree = json::Document();
    }
  } release;

  if (auto error = json::read_into(json_text, tree)) return std::move(*error);
  DocumentReader reader(json_text);
  SnapshotDocument document;
  if (!reader.read_state(tree.root(), document)) return reader.error();
  return document;
}

}  // namespace velt::regulator::snapshot
