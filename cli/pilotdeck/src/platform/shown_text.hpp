// Values as the shell and the driver show them (JSON values in the agent tools' words), and
// small UTF-8 helpers for laying them out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <common/ascii.hpp>
#include <common/json_text.hpp>
#include <nlohmann/json.hpp>

namespace vornik::pilotdeck {

// A text of the service or of the saved sessions as it is drawn: cleaned, then the run's
// secrets masked (the renderer's `shown`). What goes back (an answer's question text, a chosen
// thread id) stays the text as received.
using ShownText = std::function<std::string(std::string_view)>;

}  // namespace vornik::pilotdeck

namespace vornik::pilotdeck::shown_text {

// Text form of a JSON value as the shell shows it: a lone boolean or null in the agent's
// tools' words ("True", "False", "None").
inline std::string of(const nlohmann::ordered_json& value) {
  return json_text::text_form(value, json_text::Words::python);
}
// Member of an object as text ("" when the value is no object, the key is missing or its value counts as absent).
std::string member_text(const nlohmann::ordered_json& object, const char* key);

using ascii::trim;
std::size_t code_points(std::string_view s);
// Pads with blanks on the right to `width` code points; never cuts.
std::string pad_right(std::string s, std::size_t width);
// Drops the last code point.
void pop_code_point(std::string& s);

}  // namespace vornik::pilotdeck::shown_text
