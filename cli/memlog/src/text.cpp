#include "text.hpp"

#include <common/utf8.hpp>

namespace vornik::memlog::detail {
namespace {

// Decodes the code point starting at `i`; `len` gets its byte length (1 for a stray byte,
// which then decodes to a value that is never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  if (utf8::is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Step step = utf8::decode(text, i);
    if (step.valid) out.append(text.substr(i, step.size));
    else utf8::append(out, utf8::REPLACEMENT);
    i += step.size;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!utf8::is_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, len);
    if (start + len != end) break;  // not a whole code point: a stray byte, not white space
    if (!utf8::is_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vornik::memlog::detail
