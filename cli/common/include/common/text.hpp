// UTF-8 text helpers the libraries and the program share: trimming Unicode white space,
// cutting on a character boundary, and the test for a value that was really given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <common/utf8.hpp>

namespace vornik::text {

// Without white space in the Unicode sense (utf8::is_space) at both ends. Bytes that are not
// UTF-8 are never white space: they and everything between them stay.
inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const utf8::Step step = utf8::decode(s, begin);
    if (!step.valid || !utf8::is_space(step.cp)) break;
    begin += step.size;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    i += step.size;
    if (!step.valid || !utf8::is_space(step.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

// At most `max_bytes` of `s`, backing up so that no UTF-8 sequence is split.
inline std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// utf8_prefix, with "…" after it when something was cut: outside text quoted in a message,
// so that a peer cannot flood the terminal.
inline std::string bounded(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(utf8_prefix(s, max_bytes)) + "\u2026";
}

// A setting counts as given when it is present and not empty.
inline bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace vornik::text
