// Compact JSON output. Floats take their shortest digits from std::to_chars
// and are then laid out in fixed or scientific notation by their exponent.
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "json/scan.h"
#include "text/utf8.h"

namespace velt::json {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

void write_null(std::string& out) { out.append("null"); }

void write_boolean(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void write_unsigned(std::string& out, std::uint64_t value) {
  // 24 bytes hold the longest output: 20 digits, or a sign and 19 digits in the signed case.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void write_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    write_null(out);
    return;
  }
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Scientific form gives the shortest round-trip digits: "-d.ddde±XX".
  char buffer[32];
  // With scientific format and no precision, to_chars writes the shortest digits that read back
  // exactly, e.g. 1250.0 as "1.25e+03"; a double needs at most 17 such digits, so digits[20]
  // suffices.
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* p = buffer;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  std::size_t count = 0;
  // The mantissa digits are kept without the point: "1.25e+03" gives digits 125, count 3.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  // to_chars writes a sign after 'e', so the sign is read here and from_chars parses only the
  // magnitude, which is then negated: "e-07" gives -7.
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      // Leading zeros come after the point: exponent -3 with digits 15 gives "0.0015".
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    } else {
      // Trace for 125 with exponent 2: integer_digits 3 and count 3 give "125.0"; for 1.25 with
      // exponent 0, integer_digits 1 and count 3 give "1.25".
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (count <= integer_digits) {
        out.append(digits, count);
        out.append(integer_digits - count, '0');
        out.append(".0");
      } else {
        out.append(digits, integer_digits);
        out.push_back('.');
        out.append(digits + integer_digits, count - integer_digits);
      }
    }
    return;
  }
  // Outside that range, exponent 16 with digits 1 gives "1e+16"; write_signed writes the
  // exponent's magnitude, so the two-digit padding that to_chars used is dropped.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(negative_exponent ? '-' : '+');
  write_signed(out, negative_exponent ? -exponent : exponent);
}

void write_string(std::string& out, std::string_view value) {
  out.push_back('"');
  const char* const data = value.data();
  const std::size_t size = value.size();
  // The bytes from run to i are pending; they are copied in one append just before anything is
  // inserted, and once more at the end.
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = skip_plain(data, i, size)) < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const text::Utf8Check check = text::check_utf8(value, i);
      // A well-formed multibyte sequence is stepped over without copying, so it stays in the
      // pending run.
      if (check.length != 0) {
        i += check.length;
        continue;
      }
      // The pending bytes are flushed before the replacement; the std::max below moves i forward
      // by at least one byte, so the loop cannot stall.
      out.append(data + run, data + i);
      out.append(REPLACEMENT_CHARACTER);
      // The maximal ill-formed subpart: the lead byte and the continuation
      // bytes that still fitted, at least one byte.
      i = std::max(check.bad_at, i + 1);
      run = i;
      continue;
    }
    out.append(data + run, data + i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    // The escaped byte itself is skipped, and the next pending run starts after it.
    ++i;
    run = i;
  }
  out.append(data + run, data + size);
  out.push_back('"');
}

namespace {

// SORTED is passed down in each recursive call, so either every nested object is sorted or none
// is.
template <bool SORTED>
void write_tree(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: write_null(out); return;
    case Kind::Boolean: write_boolean(out, value.as_boolean()); return;
    case Kind::Unsigned: write_unsigned(out, value.as_unsigned()); return;
    case Kind::Negative: write_signed(out, value.as_negative()); return;
    case Kind::Float: write_float(out, value.as_float()); return;
    case Kind::String: write_string(out, value.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_tree<SORTED>(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      auto write_member = [&](const Value& key, const Value& member_value) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key.as_string());
        out.push_back(':');
        write_tree<SORTED>(out, member_value);
      };
      if constexpr (SORTED) {
        // Only pointers to the key and value nodes are collected; the tree itself is not
        // reordered.
        std::vector<std::pair<const Value*, const Value*>> order;
        order.reserve(value.members().size());
        for (const Member m : value.members()) order.emplace_back(&m.key, &m.value);
        // Stable, so among equal keys the source order stays and the last one is the latest.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first->as_string() < b.first->as_string(); });
        for (std::size_t i = 0; i < order.size(); ++i) {
          // After the stable sort, equal keys sit next to each other in source order, so a key is
          // skipped when the next entry repeats it: keys b, a, b become a, b, b, and only the
          // second b is written.
          const bool superseded = i + 1 < order.size() && order[i + 1].first->as_string() == order[i].first->as_string();
          if (!superseded) write_member(*order[i].first, *order[i].second);
        }
      } else {
        for (const Member m : value.members()) write_member(m.key, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_value(std::string& out, const Value& value) { write_tree<false>(out, value); }

void write_value_sorted(std::string& out, const Value& value) { write_tree<true>(out, value); }

}  // namespace velt::json
