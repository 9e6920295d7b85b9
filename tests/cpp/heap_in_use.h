// Bytes the allocator currently hands out to the program, for tests that check
// memory is given back once a large piece of work is over.
#pragma once

#include <cstddef>
#include <optional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELT_TEST_ASAN 1
#endif

#if defined(VELT_TEST_ASAN)
// Part of every AddressSanitizer runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velt::testing {

// Live heap bytes (the sanitizer's count under AddressSanitizer, glibc's
// otherwise), or nothing where neither can tell.
inline std::optional<std::size_t> heap_bytes_in_use() {
#if defined(VELT_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // chunks in the arenas plus those mapped on their own
#else
  return std::nullopt;
#endif
}

}  // namespace velt::testing
