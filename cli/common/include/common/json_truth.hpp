// Truth of a JSON value, the way loosely typed peers and files mean it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vornik::json_truth {

// Absent-like values: null, false, zero, "", [] and {}.
inline bool is_falsy(const nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

}  // namespace vornik::json_truth
