/*
 * Removes from server text the bytes that could disturb the terminal: ASCII controls other than
 * newline and tab, DEL, C1 code points and invalid UTF-8, with each invalid byte turned into a
 * replacement sequence. clean_prefix_length measures how far the input needs no change. The
 * scratch overload of clean_server_text can then return the input itself, copying and cleaning
 * only the rest. The other overload and append_cleaned always copy.
 */
#include "renderer/text.hpp"

#include <common/utf8.hpp>

#include "console/text_scan.hpp"

namespace vornik::renderer {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// U+0080..U+009F are the C1 controls (CSI among them).
constexpr bool is_c1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

}  // namespace

// Alternates between the run that console::printable_prefix accepts and one step checked by hand.
// The result is the offset where the first byte that must change was found, or the size when none
// was.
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
    const utf8::Step step = utf8::decode(text, i);
    if (!step.valid || is_c1(step.cp)) return i;
    i += step.size;
  }
  return i;
}

std::string_view clean_server_text(std::string_view text, std::string& scratch) {
  const std::size_t clean = clean_prefix_length(text);
  // A fully clean input is returned as a view of the caller's text, and scratch is left untouched.
  // Otherwise the result views scratch and lasts only until scratch next changes. For example,
  // when the prefix of "hi", bell, "!" ends at the bell (2), scratch becomes "hi" and then "hi!".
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
    const utf8::Step step = utf8::decode(text, i);
    if (!step.valid) {
      // Each byte that begins no valid sequence becomes a replacement of its own.
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // C1 code points are dropped whole; every other valid sequence is copied byte for byte.
    if (!is_c1(step.cp)) out.append(text.substr(i, step.size));
    i += step.size;
  }
}

}  // namespace vornik::renderer
