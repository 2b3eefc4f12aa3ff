// Fast scanning of outside text before it is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vornik::console {

// How many bytes at the start of `text` are printable ASCII (0x20..0x7E), or, with
// `high_bytes`, also bytes of 0x80 and above whose low seven bits are printable (this keeps
// out the C1 range 0x80..0x9F and 0xFF). Such a prefix needs no cleaning. Eight bytes at a time.
inline std::size_t printable_prefix(std::string_view text, bool high_bytes = false) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  const std::uint64_t keep = high_bytes ? kOnes * 0x7F : ~std::uint64_t{0};
  std::size_t i = 0;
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
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i] & static_cast<char>(keep));
    if (c < 0x20 || c > 0x7E) break;
  }
  return i;
}

}  // namespace vornik::console
