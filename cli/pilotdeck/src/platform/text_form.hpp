// Text forms of JSON values and small UTF-8 helpers shared by the driver and the shell.
#pragma once

#include <string>
#include <string_view>

#include <common/ascii.hpp>
#include <nlohmann/json.hpp>

namespace vornik::pilotdeck::text_form {

// Text form of a JSON value as the shell shows it: strings as they are, numbers in decimal,
// true/false as "True"/"False", null as "None", anything else as compact JSON.
std::string to_text(const nlohmann::ordered_json& value);
// A value that counts as absent (null, false, zero, empty text or container) gives "".
std::string to_text_or_empty(const nlohmann::ordered_json& value);
// Member of an object as text ("" when the value is no object, the key is missing or its value counts as absent).
std::string member_text(const nlohmann::ordered_json& object, const char* key);

using ascii::trim;
std::size_t code_points(std::string_view s);
// Pads with blanks on the right to `width` code points; never cuts.
std::string pad_right(std::string s, std::size_t width);
// Drops the last code point.
void pop_code_point(std::string& s);

}  // namespace vornik::pilotdeck::text_form
