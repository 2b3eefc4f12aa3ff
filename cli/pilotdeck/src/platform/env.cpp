#include "platform/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <unordered_set>

#include <common/ascii.hpp>
#include <common/json_text.hpp>

namespace vornik::pilotdeck {

bool is_truthy_env(std::optional<std::string_view> value) { return value && ascii::means_yes(*value); }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void add_env_defaults(const std::vector<std::pair<std::string, std::string>>& vars) {
#ifdef _WIN32
  for (const auto& [name, value] : vars)
    if (std::getenv(name.c_str()) == nullptr) _putenv_s(name.c_str(), value.c_str());
#else
  // What the environment points into lasts as long as the process, as setenv's own strings
  // do, and stays reachable here after a later setenv or unsetenv has let go of it.
  struct Added {
    std::deque<std::string> entries;
    std::deque<std::vector<char*>> arrays;
  };
  static Added* const added = new Added;

  std::unordered_set<std::string_view> names;
  std::size_t count = 0;
  for (char** entry = environ; entry && *entry; ++entry, ++count) {
    const std::string_view text(*entry);
    names.insert(text.substr(0, text.find('=')));
  }
  std::vector<char*> grown(environ, environ + count);
  for (const auto& [name, value] : vars) {
    if (!names.insert(name).second) continue;
    grown.push_back(added->entries.emplace_back(name + "=" + value).data());
  }
  if (grown.size() == count) return;
  // One new array instead of a setenv (a scan and a regrowth of the whole array) per variable.
  // A later setenv copies it into an array of its own.
  grown.push_back(nullptr);
  environ = added->arrays.emplace_back(std::move(grown)).data();
#endif
}

std::optional<std::string> clean_optional_str(std::string_view value) {
  std::string text = trim(value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> clean_optional_str(const std::string& value) {
  return clean_optional_str(std::string_view(value));
}

std::optional<std::string> clean_optional_str(const char* value) {
  if (value == nullptr) return std::nullopt;
  return clean_optional_str(std::string_view(value));
}

std::optional<std::string> clean_optional_str(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return clean_optional_str(std::string_view(*value));
}

std::optional<std::string> clean_optional_str(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return clean_optional_str(json_text::text_form(value, json_text::Words::python));
}

}  // namespace vornik::pilotdeck
