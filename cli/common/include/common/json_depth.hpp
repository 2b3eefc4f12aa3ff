// One nesting limit for every JSON text that comes from outside (frames, saved sessions,
// login and upload answers, --config). Deeply nested values cost recursion wherever they
// are printed, copied or searched, so text past the limit is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornik::json_depth {

// The deepest nesting of arrays and objects accepted from outside.
inline constexpr int MAX_JSON_DEPTH = 100;

// True when no array or object in `text` is nested deeper than `max_depth` levels (a
// top-level object or array is level 1). Brackets inside strings do not count. The text
// need not be valid JSON: the parser still decides that; this only bounds the nesting.
inline bool within(std::string_view text, int max_depth = MAX_JSON_DEPTH) noexcept {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string; a backslash escapes the next byte.
      while (p != end) {
        const char s = *p++;
        if (s == '\\') {
          if (p == end) break;
          ++p;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

}  // namespace vornik::json_depth
