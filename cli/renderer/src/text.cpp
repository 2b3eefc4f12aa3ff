#include "renderer/text.hpp"

#include "console/text_scan.hpp"

namespace vornik::renderer {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not valid there.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  unsigned char second = at(i + 1);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < need; ++k)
    if (!is_continuation(at(i + k))) return 0;
  return need;
}

}  // namespace

std::size_t clean_prefix_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    i += console::printable_prefix(text.substr(i));
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n' || c == '\t') {
        ++i;
        continue;
      }
      return i;
    }
    const std::size_t n = sequence_length(text, i);
    if (n == 0 || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)) return i;
    i += n;
  }
  return i;
}

std::string_view clean_server_text(std::string_view text, std::string& scratch) {
  const std::size_t clean = clean_prefix_length(text);
  if (clean == text.size()) return text;
  scratch.assign(text.substr(0, clean));
  append_cleaned(scratch, text.substr(clean));
  return scratch;
}

std::string clean_server_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_cleaned(out, text);
  return out;
}

void append_cleaned(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7F) {
        out += static_cast<char>(c);
      } else if (c == '\n' || c == '\t') {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = sequence_length(text, i);
    if (n == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // U+0080..U+009F are the C1 controls (CSI among them).
    bool c1 = (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (!c1) out.append(text.substr(i, n));
    i += n;
  }
}

}  // namespace vornik::renderer
