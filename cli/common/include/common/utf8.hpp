// UTF-8 in its strict form: shortest encodings only, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornik::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

struct Step {
  char32_t cp = REPLACEMENT;  // REPLACEMENT when not valid
  // Bytes of the sequence; when not valid, of the longest start of one (at least 1), so a
  // lossy reader can put one replacement for it.
  std::size_t size = 1;
  bool valid = false;
};

// Decodes the sequence that starts at `i` (which must be inside `s`).
constexpr Step decode(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t trail;
  // Narrowing the second byte's range is what keeps out overlong forms, surrogates and
  // values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) trail = 1;
  else if (b0 == 0xE0) trail = 2, lo = 0xA0;
  else if (b0 == 0xED) trail = 2, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) trail = 2;
  else if (b0 == 0xF0) trail = 3, lo = 0x90;
  else if (b0 == 0xF4) trail = 3, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) trail = 3;
  else return {};
  char32_t cp = b0 & (0x7F >> (trail + 1));
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < trail; ++k, ++j) {
    if (j >= s.size()) return {REPLACEMENT, j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) return {REPLACEMENT, j - i, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, j - i, true};
}

constexpr bool is_valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Step step = decode(s, i);
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

// `s` with one U+FFFD for each maximal part that is not UTF-8: outside text (a working
// folder, a branch name, an answer body) kept where only UTF-8 may go.
inline std::string replace_invalid(std::string_view s);

// A surrogate or a value past U+10FFFF, which UTF-8 cannot carry, goes out as U+FFFD.
inline void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline std::string replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step step = decode(s, i);
    if (step.valid)
      out.append(s.substr(i, step.size));
    else
      append(out, REPLACEMENT);
    i += step.size;
  }
  return out;
}

// White space in the Unicode sense, the information separators U+001C..U+001F included.
constexpr bool is_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace vornik::utf8
