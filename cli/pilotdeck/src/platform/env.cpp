#include "platform/env.hpp"

#include <cstdlib>

#include <common/ascii.hpp>

namespace vornik::pilotdeck {

bool is_truthy_env(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string text = ascii::lower(trim(*value));
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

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
  if (value.is_string()) return clean_optional_str(value.get_ref<const std::string&>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return clean_optional_str(value.dump());
}

}  // namespace vornik::pilotdeck
