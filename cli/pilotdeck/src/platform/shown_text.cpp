/*
 * Reads a JSON member as shown text and measures, pads and trims UTF-8 by code point, counting
 * each byte that is not a continuation byte.
 */
#include "platform/shown_text.hpp"

#include <common/json_text.hpp>

namespace vornik::pilotdeck::shown_text {

std::string member_text(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return json_text::text_or_empty(*it);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(std::string s, std::size_t width) {
  std::size_t n = code_points(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

void pop_code_point(std::string& s) {
  while (!s.empty()) {
    // Trailing continuation bytes go first, then the lead byte they belong to ends the loop.
    bool continuation = (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80;
    s.pop_back();
    if (!continuation) break;
  }
}

}  // namespace vornik::pilotdeck::shown_text
