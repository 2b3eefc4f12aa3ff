/*
 * Gives JSON values their shown text, with Python-style words for booleans and null, reads object
 * members through it, and measures, pads and trims UTF-8 by counting lead bytes.
 */
#include "platform/text_form.hpp"

#include <common/json_truth.hpp>

namespace vornik::pilotdeck::text_form {

std::string to_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Numbers, arrays and objects become compact JSON: 1.5 gives "1.5", [1,2] gives "[1,2]".
  return v.dump();
}

std::string to_text_or_empty(const nlohmann::ordered_json& v) {
  // A falsy value such as 0 gives "" rather than "0".
  return json_truth::is_falsy(v) ? std::string() : to_text(v);
}

std::string member_text(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return to_text_or_empty(*it);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(std::string s, std::size_t width) {
  std::size_t n = code_points(s);
  // "é" with width 3 gets two blanks, since its two bytes are one code point.
  if (n < width) s.append(width - n, ' ');
  return s;
}

void pop_code_point(std::string& s) {
  while (!s.empty()) {
    // The loop stops after the first non-continuation byte, so a multi-byte character is removed
    // whole.
    bool continuation = (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80;
    s.pop_back();
    if (!continuation) break;
  }
}

}  // namespace vornik::pilotdeck::text_form
