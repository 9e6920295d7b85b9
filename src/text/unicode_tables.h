// The generated character tables behind unicode.cc: one 16-bit entry per code
// point, found through two stages (block index, then the shared block).
#pragma once

#include <cstdint>

namespace velt::text::tables {

// Entry bits; keep in step with tools/unicode/generate_tables.cc.
inline constexpr std::uint16_t ALPHABETIC = 1 << 0;
inline constexpr std::uint16_t UPPERCASE = 1 << 1;
inline constexpr std::uint16_t WHITE_SPACE = 1 << 2;
inline constexpr std::uint16_t EMOJI = 1 << 3;
inline constexpr std::uint16_t NUMERIC = 1 << 4;  // general category Nd, Nl or No
inline constexpr std::uint16_t CASED = 1 << 5;
inline constexpr std::uint16_t CASE_IGNORABLE = 1 << 6;
inline constexpr int DELTA_SHIFT = 7;  // the rest: index into LOWER_DELTAS
inline constexpr int BLOCK_BITS = 7;

extern const char UNICODE_VERSION[];
extern const std::int32_t LOWER_DELTAS[];
extern const std::uint16_t STAGE1[0x110000 >> BLOCK_BITS];
extern const std::uint16_t STAGE2[];

// The entry of a code point; anything above U+10FFFF reads as unassigned.
inline std::uint16_t entry(char32_t c) noexcept {
  if (c > 0x10FFFF) return 0;
  return STAGE2[(static_cast<std::uint32_t>(STAGE1[c >> BLOCK_BITS]) << BLOCK_BITS) | (c & ((1u << BLOCK_BITS) - 1))];
}

// The simple lower-case mapping of a code point.
inline char32_t simple_lower(char32_t c) noexcept {
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + LOWER_DELTAS[entry(c) >> DELTA_SHIFT]);
}

}  // namespace velt::text::tables
