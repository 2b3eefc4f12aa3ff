// UTF-8 validation with a fast path for runs of ASCII, the bulk of agent text. Accepts
// exactly what common/utf8.hpp accepts (and what the WebSocket layer accepts for text).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <common/utf8.hpp>

namespace vornik::wirelet::utf8_fast {

inline bool is_valid(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII many bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (high) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        break;
      }
      i += 16;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Step step = utf8::decode(s, i);
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

}  // namespace vornik::wirelet::utf8_fast
