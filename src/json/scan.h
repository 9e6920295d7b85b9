// Scanning string contents a block at a time for the bytes that need more
// than a plain copy: a quotation mark, a backslash, a control character or a
// byte of a multi-byte UTF-8 sequence.
#pragma once

#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velt::json {

inline bool is_plain(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

#if defined(__SSE2__)
// One bit per byte of the block that is not plain. As signed bytes, control
// characters and non-ASCII bytes are exactly those below 0x20.
inline unsigned special_bytes(__m128i block) noexcept {
  const __m128i quotes = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslashes = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  const __m128i low = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quotes, backslashes), low)));
}
#endif

// Copies the bytes from `pos` on that need no attention inside a string (all
// but a quote, a backslash, a control character or a non-ASCII byte) to `out`,
// and stops at the first that does. A block at a time: the whole block is
// stored and `out` advanced by the plain bytes only; the decoded text never
// outgrows the source read so far, so such a store stays inside a buffer as
// large as the text.
inline void copy_plain(const char* data, std::size_t& pos, std::size_t size, char*& out) noexcept {
#if defined(__SSE2__)
  while (size - pos >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const unsigned mask = special_bytes(block);
    if (mask != 0) {
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      pos += plain;
      out += plain;
      return;
    }
    pos += 16;
    out += 16;
  }
#endif
  while (pos < size && is_plain(data[pos])) *out++ = data[pos++];
}

// The first position at or after `pos` whose byte is not plain.
inline std::size_t skip_plain(const char* data, std::size_t pos, std::size_t size) noexcept {
#if defined(__SSE2__)
  while (size - pos >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const unsigned mask = special_bytes(block);
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  while (pos < size && is_plain(data[pos])) ++pos;
  return pos;
}

}  // namespace velt::json
