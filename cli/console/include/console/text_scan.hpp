// Fast scanning of outside text before it is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornik::console {

// How many bytes at the start of `text` are printable ASCII (0x20..0x7E), or, with
// `high_bytes`, also bytes of 0x80 and above whose low seven bits are printable (this keeps
// out the C1 range 0x80..0x9F and 0xFF). Such a prefix needs no cleaning.
inline std::size_t printable_prefix(std::string_view text, bool high_bytes = false) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: as signed bytes, the printable ones are those above 0x1F but
  // for 0x7F (the high bytes are negative, so kept out unless masked to seven bits first).
  const __m128i keep = _mm_set1_epi8(high_bytes ? 0x7F : -1);
  const __m128i last_control = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), keep);
    __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(v, del), _mm_cmpgt_epi8(v, last_control));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  const std::uint64_t keep = high_bytes ? kOnes * 0x7F : ~std::uint64_t{0};
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t y = w & keep;
    // For bytes below 0x80 these set a byte's high bit exactly when it is below 0x20, or 0x7F.
    const std::uint64_t below_space = (y - kOnes * 0x20) & ~y;
    const std::uint64_t x = y ^ (kOnes * 0x7F);
    const std::uint64_t del = (x - kOnes) & ~x;
    if ((y | below_space | del) & kHighs) break;
  }
#endif
  const char mask = high_bytes ? 0x7F : static_cast<char>(0xFF);
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i] & mask);
    if (c < 0x20 || c > 0x7E) break;
  }
  return i;
}

}  // namespace vornik::console
