#include "platform/env.hpp"

#include <cstdlib>

#include <common/ascii.hpp>
#include <common/json_text.hpp>

namespace vornik::pilotdeck {

bool is_truthy_env(std::optional<std::string_view> value) { return value && ascii::means_yes(*value); }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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
