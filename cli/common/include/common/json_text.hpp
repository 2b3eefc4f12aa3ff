// JSON values as text, for showing and comparing them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <common/json_truth.hpp>

namespace vornik::json_text {

// How a lone boolean or null reads: JSON's words (true, false, null), or the words the agent's
// other tools print (True, False, None), which the shell shows and foreign files hold.
enum class Words { json, python };

// A text as itself; anything else as compact JSON with invalid UTF-8 replaced, so no value
// makes this throw. Only a top-level boolean or null follows `words`.
inline std::string text_form(const nlohmann::ordered_json& value, Words words = Words::json) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (words == Words::python) {
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
  }
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// "" for a value that counts as absent (json_truth::is_falsy), else its python-worded text form.
inline std::string text_or_empty(const nlohmann::ordered_json& value) {
  return json_truth::is_falsy(value) ? std::string() : text_form(value, Words::python);
}

}  // namespace vornik::json_text
