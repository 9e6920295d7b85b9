// Writing the snapshot document, and reading it with a typed reader that pulls
// the text value by value and checks every record, field and value as it goes.
#include "regulator/snapshot/document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <span>

#include "json/pull_reader.h"
#include "json/writer.h"

namespace velt::regulator::snapshot {

namespace {

using json::Kind;
using json::Token;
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
// bytes): two or three overlapping word compares instead of a call to memcmp.
bool same_short_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n < 4 || n > 24) return std::memcmp(a, b, n) == 0;
  if (n < 8) {
    auto half = [](const char* p) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    };
    return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  }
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

// Empties a scratch list kept by the thread; after a read far larger than
// usual it also gives the list's room back, so the thread does not keep it.
template <class List>
void clear_scratch(List& list) {
  constexpr std::size_t KEPT_BYTES = std::size_t{1} << 18;
  if (list.capacity() * sizeof(typename List::value_type) > KEPT_BYTES) {
    List().swap(list);
  } else {
    list.clear();
  }
}

// Sets map[key] = value, a later key replacing an earlier one. The end is
// tried first as the place of the key: one key comparison for keys that come
// in ascending order (insert_or_assign with a hint compares twice).
template <class Map, class Mapped>
void put_last(Map& map, std::string_view key, Mapped&& value) {
  const auto at = map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                   std::forward_as_tuple());
  at->second = std::forward<Mapped>(value);
}

// Reads the text front to back, one value at a time, and stops at the first
// thing it does not accept: a failure is reported where it is met, before any
// later text is read. Values of keys that are no field are skipped with their
// syntax checked only.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text)
      : in_(text, json::PullReader::EscapesInto{escape_buffer(text.size() + 1)}) {}

  json::ParseError error() const { return in_.error(); }

  // Where strings with escapes are decoded: a buffer kept by the thread for
  // texts up to REUSED_BUFFER_BYTES (a fresh buffer of a text's size per read
  // is a large allocation every time). Larger texts leave it to the pull
  // reader (null), which allocates one on the first escape.
  static constexpr std::size_t REUSED_BUFFER_BYTES = std::size_t{1} << 18;
  static char* escape_buffer(std::size_t bytes) {
    if (bytes > REUSED_BUFFER_BYTES) return nullptr;
    thread_local std::unique_ptr<char[]> reused;
    thread_local std::size_t reused_bytes = 0;
    if (reused_bytes < bytes) {
      reused = std::make_unique_for_overwrite<char[]>(bytes);
      reused_bytes = bytes;
    }
    return reused.get();
  }

  bool read(SnapshotDocument& out) {
    Token t;
    return in_.next(t) && read_state(t, out) && in_.finish();
  }

 private:
  bool fail(std::size_t consumed, std::string description) { return in_.fail(std::move(description), consumed); }

  // Known once the value's first token is read: just after a scalar, or just
  // after the opening bracket of an array or object.
  bool invalid_type(const Token& v, std::string_view expected) {
    return fail(v.end, "invalid type: " + describe(v) + ", expected " + std::string(expected));
  }

  // What an "invalid type" or "invalid value" message says was found. An
  // integer too large for 64 bits is still an integer here, quoted as written.
  std::string describe(const Token& v) const {
    std::string out;
    switch (v.kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
      case Kind::Unsigned:
        out = "integer `";
        json::write_unsigned(out, v.unsigned_value);
        break;
      case Kind::Negative:
        out = "integer `";
        json::write_signed(out, v.negative_value);
        break;
      case Kind::Float:
        if (v.written_as_integer()) {
          out = "integer `";
          out.append(in_.text().substr(v.begin, v.end - v.begin));
        } else {
          out = "floating point `";
          json::write_float(out, v.float_value);
        }
        break;
      case Kind::String:
        out = "string ";
        json::write_string(out, v.string);
        return out;
      case Kind::Array: return "sequence";
      case Kind::Object: return "map";
    }
    out.push_back('`');
    return out;
  }

  // A record given as an object (fields by key, any order) or as an array
  // (fields by position). `read_field` gets the field's position and the
  // first token of its value.
  template <class ReadField>
  bool read_record(const Token& v, const RecordShape& shape, ReadField&& read_field) {
    bool more;
    Token value;
    if (v.kind == Kind::Array) {
      std::size_t field = 0;
      for (bool first = true;; first = false) {
        if (!in_.next_item(first, more)) return false;
        if (!more) break;
        // The cursor stands on the surplus value's first byte.
        if (field == shape.fields.size()) return fail(in_.position() + 1, "trailing characters");
        if (!in_.next(value) || !read_field(field++, value)) return false;
      }
      if (field < shape.required) {
        return fail(in_.position(), "invalid length " + std::to_string(field) + ", expected struct " +
                                        std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
                                        " elements");
      }
      return true;
    }
    if (v.kind == Kind::Object) {
      std::array<bool, 8> seen{};
      std::size_t expected = 0;  // fields usually come in their own order: try the next one first
      Token key;
      for (bool first = true;; first = false) {
        if (!in_.next_key(first, more, key)) return false;
        if (!more) break;
        const std::size_t field = field_index(shape, key.string, expected);
        if (field == shape.fields.size()) {  // not a field of this record: ignored
          if (!in_.colon() || !in_.skip_value()) return false;
          continue;
        }
        expected = field + 1;
        if (seen[field]) return fail(key.end, "duplicate field `" + std::string(key.string) + "`");
        seen[field] = true;
        if (!in_.colon() || !in_.next(value) || !read_field(field, value)) return false;
      }
      for (std::size_t field = 0; field < shape.required; ++field) {
        if (!seen[field]) return fail(in_.position(), "missing field `" + std::string(shape.fields[field]) + "`");
      }
      return true;
    }
    return invalid_type(v, "struct " + std::string(shape.name));
  }

  // Map entries come in ascending key order when written by write_document, so
  // the callers insert with the end as hint (put_last): constant time for each
  // such entry. Keys stay valid for the whole read.
  template <class ReadEntry>
  bool read_map(const Token& v, ReadEntry&& read_entry) {
    if (v.kind != Kind::Object) return invalid_type(v, "a map");
    bool more;
    Token key;
    Token value;
    for (bool first = true;; first = false) {
      if (!in_.next_key(first, more, key)) return false;
      if (!more) return true;
      if (!in_.colon() || !in_.next(value) || !read_entry(key.string, value)) return false;
    }
  }

  bool read_string(const Token& v, std::string& out) {
    if (v.kind != Kind::String) return invalid_type(v, "a string");
    out.assign(v.string);
    return true;
  }

  bool read_unsigned_integer(const Token& v, std::uint64_t max, std::string_view type, std::uint64_t& out) {
    if (v.kind == Kind::Unsigned && v.unsigned_value <= max) {
      out = v.unsigned_value;
      return true;
    }
    if (v.written_as_integer()) {
      return fail(v.end, "invalid value: " + describe(v) + ", expected " + std::string(type));
    }
    return invalid_type(v, type);
  }

  bool read_u32(const Token& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_unsigned_integer(v, U32_MAX, "u32", wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }

  bool read_u64(const Token& v, std::uint64_t& out) {
    return read_unsigned_integer(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
  }

  bool read_f64(const Token& v, double& out) {
    switch (v.kind) {
      case Kind::Unsigned: out = static_cast<double>(v.unsigned_value); return true;
      case Kind::Negative: out = static_cast<double>(v.negative_value); return true;
      case Kind::Float: out = v.float_value; return true;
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

  // A name, or a one-member object {name: null}. An object with another
  // number of members is refused once it closes, its count known.
  bool read_gain_mode(const Token& v, GainMode& out) {
    if (v.kind == Kind::String) return read_gain_mode_named(v.string, v.end, out);
    if (v.kind != Kind::Object) return invalid_type(v, "enum GainMode");
    constexpr const char* NOT_ONE_KEY = "invalid value: map, expected map with a single key";
    bool more;
    Token key;
    if (!in_.next_key(true, more, key)) return false;
    if (!more) return fail(in_.position(), NOT_ONE_KEY);
    if (!read_gain_mode_named(key.string, key.end, out)) return false;
    Token unit;
    if (!in_.colon() || !in_.next(unit)) return false;
    if (unit.kind != Kind::Null) return invalid_type(unit, "unit");
    if (!in_.next_key(false, more, key)) return false;
    if (!more) return true;
    while (more) {
      if (!in_.colon() || !in_.skip_value() || !in_.next_key(false, more, key)) return false;
    }
    return fail(in_.position(), NOT_ONE_KEY);
  }

  bool read_success_entry(const Token& v, SuccessEntry& out) {
    return read_record(v, ENTRY, [&](std::size_t field, const Token& value) {
      return field == 0 ? read_f64(value, out.success_rate) : read_u32(value, out.count);
    });
  }

  bool read_success_map(const Token& v, session::SuccessByCluster& out) {
    return read_map(v, [&](std::string_view key, const Token& value) {
      SuccessEntry entry;
      if (!read_success_entry(value, entry)) return false;
      put_last(out, key, entry);
      return true;
    });
  }

  bool read_learned(const Token& v, session::LearnedState& out) {
    return read_record(v, LEARNED, [&](std::size_t field, const Token& value) {
      switch (field) {
        case 0: return read_gain_mode(value, out.gain_mode);
        case 1: return read_u32(value, out.tick);
        case 2: return read_success_map(value, out.response_success);
        default:
          return read_map(value, [&](std::string_view key, const Token& inner) {
            session::SuccessByStrategy strategies;
            if (!read_success_map(inner, strategies)) return false;
            put_last(out.response_strategies, key, std::move(strategies));
            return true;
          });
      }
    });
  }

  bool read_examples(const Token& v, std::vector<std::string>& out) {
    if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
    // The texts are gathered as views (valid for the whole read) and then
    // copied into a list of their exact size: one allocation for the list.
    examples_.clear();
    bool more;
    Token item;
    for (bool first = true;; first = false) {
      if (!in_.next_item(first, more)) return false;
      if (!more) break;
      if (!in_.next(item)) return false;
      if (item.kind != Kind::String) return invalid_type(item, "a string");
      examples_.push_back(item.string);
    }
    out.assign(examples_.begin(), examples_.end());
    return true;
  }

  bool read_pattern(const Token& v, CorrectionPattern& out) {
    return read_record(v, PATTERN, [&](std::size_t field, const Token& value) {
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

  bool read_state(const Token& v, SnapshotDocument& out) {
    return read_record(v, STATE, [&](std::size_t field, const Token& value) {
      switch (field) {
        case 0: return read_string(value, out.user_id);
        case 1: return read_learned(value, out.learned);
        default: return read_patterns(value, out.patterns);
      }
    });
  }

  // The patterns by cluster, in ascending key order, a later key replacing an
  // earlier one. They are read into a list kept by the thread (so it does not
  // grow again on every read of a usual size) and moved from there into `out`
  // at its exact size, in key order: keys out of order are sorted by position,
  // not by moving the patterns around.
  bool read_patterns(const Token& v, std::vector<std::pair<std::string, CorrectionPattern>>& out) {
    thread_local std::vector<std::pair<std::string, CorrectionPattern>> read;
    thread_local std::vector<std::uint32_t> order;
    read.clear();
    bool ascending = true;
    const bool ok = read_map(v, [&](std::string_view key, const Token& entry) {
      if (!read.empty() && !(read.back().first < key)) ascending = false;
      auto& [cluster, pattern] = read.emplace_back(key, CorrectionPattern{});
      return read_pattern(entry, pattern);
    });
    out.clear();
    if (!ok) {
      clear_scratch(read);
      return false;
    }
    if (ascending) {
      out.reserve(read.size());
      for (auto& entry : read) out.push_back(std::move(entry));
      clear_scratch(read);
      return true;
    }
    // Keys out of order or repeated: their positions sorted by key (equal keys
    // in reading order), keeping the last entry of each key.
    order.resize(read.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return read[a].first < read[b].first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 == order.size() || read[order[i + 1]].first != read[order[i]].first) ++kept;
    }
    out.reserve(kept);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 == order.size() || read[order[i + 1]].first != read[order[i]].first) {
        out.push_back(std::move(read[order[i]]));
      }
    }
    clear_scratch(read);
    clear_scratch(order);
    return true;
  }

  json::PullReader in_;
  std::vector<std::string_view> examples_;  // scratch for read_examples
};

}  // namespace

std::string write_document(const DocumentView& document) {
  // Room for the usual case, so the text is not copied as it grows: an entry
  // takes about 60 bytes, a pattern 200 plus its texts.
  std::size_t estimate = 256 + 64 * document.response_success.size();
  for (const auto& [cluster, strategies] : document.response_strategies) estimate += 64 * (strategies.size() + 1);
  for (const auto& [cluster, pattern] : document.patterns) {
    estimate += 256 + 3 * cluster.size();
    for (const std::string& example : pattern.example_corrections) estimate += example.size() + 8;
  }
  std::string out;
  out.reserve(estimate);
  out.append("{\"user_id\":");
  json::write_string(out, document.user_id);
  out.append(",\"learned\":{\"gain_mode\":");
  json::write_string(out, session::gain_mode_name(document.gain_mode));
  out.append(",\"tick\":");
  json::write_unsigned(out, document.tick);
  out.append(",\"response_success\":");
  write_success_map(out, document.response_success);
  out.append(",\"response_strategies\":{");
  bool first = true;
  for (const auto& [cluster, strategies] : document.response_strategies) {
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

std::string write_document(const SnapshotDocument& document) {
  return write_document(DocumentView{document.user_id, document.learned.gain_mode, document.learned.tick,
                                     document.learned.response_success, document.learned.response_strategies,
                                     document.patterns});
}

json::Result<SnapshotDocument> read_document(std::string_view json_text) {
  DocumentReader reader(json_text);
  SnapshotDocument document;
  if (!reader.read(document)) return reader.error();
  return document;
}

}  // namespace velt::regulator::snapshot
