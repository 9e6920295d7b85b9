// Writes src/text/unicode_tables.cc: the character data velt reads, taken from
// the ICU of the build machine. Run tools/unicode/generate after an ICU upgrade.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// Keep in step with src/text/unicode_tables.h.
constexpr std::uint16_t ALPHABETIC = 1 << 0;
constexpr std::uint16_t UPPERCASE = 1 << 1;
constexpr std::uint16_t WHITE_SPACE = 1 << 2;
constexpr std::uint16_t EMOJI = 1 << 3;
constexpr std::uint16_t NUMERIC = 1 << 4;
constexpr std::uint16_t CASED = 1 << 5;
constexpr std::uint16_t CASE_IGNORABLE = 1 << 6;
constexpr int DELTA_SHIFT = 7;
constexpr int MAX_DELTAS = 1 << (16 - DELTA_SHIFT);
constexpr int BLOCK_BITS = 7;
constexpr int BLOCK = 1 << BLOCK_BITS;
constexpr UChar32 CODE_POINTS = 0x110000;

[[noreturn]] void fail(const char* what, UChar32 c) {
  std::fprintf(stderr, "generate_tables: %s at U+%04X\n", what, static_cast<unsigned>(c));
  std::exit(1);
}

// The simple lower-case mapping of `c` as ICU's root locale applies it to `c` alone;
// full mappings longer than one code point are left to the code (U+0130 only).
UChar32 lower_of(UChar32 c) {
  UChar in[2];
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, c, error);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) fail("u_strToLower failed", c);
  UChar32 mapped;
  int32_t i = 0;
  U16_NEXT(out, i, len, mapped);
  if (i != len) {
    if (c != 0x130) fail("unexpected multi-character lower-case mapping", c);
    return c;  // handled in code
  }
  return mapped;
}

std::uint16_t flags_of(UChar32 c) {
  std::uint16_t f = 0;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) f |= ALPHABETIC;
  if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) f |= UPPERCASE;
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) f |= WHITE_SPACE;
  if (u_hasBinaryProperty(c, UCHAR_EMOJI)) f |= EMOJI;
  const int8_t type = u_charType(c);
  if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) f |= NUMERIC;
  if (u_hasBinaryProperty(c, UCHAR_CASED)) f |= CASED;
  if (u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) f |= CASE_IGNORABLE;
  return f;
}

void print_array(const char* decl, const std::vector<long>& values, int per_line) {
  std::printf("%s = {", decl);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::printf("%s%ld,", i % per_line == 0 ? "\n    " : " ", values[i]);
  }
  std::printf("\n};\n\n");
}

}  // namespace

int main() {
  std::map<long, long> delta_index{{0, 0}};
  std::vector<long> deltas{0};
  std::vector<std::uint16_t> data(CODE_POINTS);
  for (UChar32 c = 0; c < CODE_POINTS; ++c) {
    const long delta = static_cast<long>(lower_of(c)) - c;
    auto [it, added] = delta_index.emplace(delta, static_cast<long>(deltas.size()));
    if (added) deltas.push_back(delta);
    if (it->second >= MAX_DELTAS) fail("too many distinct lower-case deltas", c);
    data[c] = static_cast<std::uint16_t>(flags_of(c) | (it->second << DELTA_SHIFT));
  }

  // Two stages: each block of 128 code points is stored once and found through its index.
  std::map<std::vector<std::uint16_t>, long> block_index;
  std::vector<long> stage1, stage2;
  for (UChar32 start = 0; start < CODE_POINTS; start += BLOCK) {
    std::vector<std::uint16_t> block(data.begin() + start, data.begin() + start + BLOCK);
    auto [it, added] = block_index.emplace(block, static_cast<long>(block_index.size()));
    if (added) stage2.insert(stage2.end(), block.begin(), block.end());
    stage1.push_back(it->second);
  }

  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  char version[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(unicode, version);
  UVersionInfo icu;
  u_getVersion(icu);
  char icu_version[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(icu, icu_version);

  std::printf("// Unicode %s character data (Alphabetic, Uppercase, White_Space, Emoji, numeric\n", version);
  std::printf("// categories, Cased, Case_Ignorable, simple lower-case mapping) in two-stage tables.\n");
  std::printf("// Generated from ICU %s by tools/unicode/generate; do not edit.\n", icu_version);
  std::printf("#include \"text/unicode_tables.h\"\n\nnamespace velt::text::tables {\n\n");
  std::printf("const char UNICODE_VERSION[] = \"%s\";\n\n", version);
  std::vector<long> delta_values(deltas.begin(), deltas.end());
  char decl[96];
  std::snprintf(decl, sizeof decl, "const std::int32_t LOWER_DELTAS[%zu]", delta_values.size());
  print_array(decl, delta_values, 8);
  std::snprintf(decl, sizeof decl, "const std::uint16_t STAGE1[%zu]", stage1.size());
  print_array(decl, stage1, 16);
  std::snprintf(decl, sizeof decl, "const std::uint16_t STAGE2[%zu]", stage2.size());
  print_array(decl, stage2, 16);
  std::printf("}  // namespace velt::text::tables\n");
  return 0;
}
