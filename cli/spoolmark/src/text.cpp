/*
 * Decodes UTF-8 one code point at a time for the artifact writer, classifies code points, and cuts
 * text to code point and byte limits without splitting a sequence.
 */
#include "text.hpp"

#include <algorithm>
#include <iterator>

#include <common/utf8.hpp>

namespace vornik::spoolmark::detail {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kAlnum[] = {
#include "alnum_ranges.inc"
};

}  // namespace

char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const utf8::Step step = utf8::decode(s, i);
  len = step.valid ? step.size : 1;
  return step.valid ? step.cp : INVALID;
}

bool is_alnum(char32_t c) {
  // upper_bound finds the first range that starts after c, so c counts as alphanumeric when the
  // range before it still reaches c. This needs kAlnum sorted by first and non-overlapping.
  const auto it = std::upper_bound(std::begin(kAlnum), std::end(kAlnum), c,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kAlnum) && c <= std::prev(it)->last;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

std::string_view cut(std::string_view s, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size() && chars < max_chars; ++chars) {
    std::size_t len;
    decode(s, i, len);
    // A code point that would pass max_bytes ends the cut before it, so a multibyte sequence is
    // never split; an invalid byte counts as one code point of one byte.
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace vornik::spoolmark::detail
