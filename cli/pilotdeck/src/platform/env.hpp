// The process environment and the text clean-up every setting goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <common/ascii.hpp>
#include <nlohmann/json.hpp>

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;
using ascii::trim;

// True when the trimmed, lower-cased value is "1", "true", "yes" or "on".
bool is_truthy_env(std::optional<std::string_view> value);
// The value of an environment variable, absent when unset.
std::optional<std::string> env_value(const char* name);

// Sets every variable of `vars` that the environment does not hold yet (of a name given twice,
// the first), in time linear in their number: setenv scans and regrows the whole environment
// for each variable, which made a long .env file take quadratic time.
void add_env_defaults(const std::vector<std::pair<std::string, std::string>>& vars);

// Trimmed text, absent when absent or blank. Non-text JSON values use their text
// form: a number its decimal text, a boolean "True"/"False".
std::optional<std::string> clean_optional_str(std::string_view value);
std::optional<std::string> clean_optional_str(const std::string& value);
std::optional<std::string> clean_optional_str(const char* value);
std::optional<std::string> clean_optional_str(const std::optional<std::string>& value);
std::optional<std::string> clean_optional_str(const Json& value);

}  // namespace vornik::pilotdeck
