// Byte-wise text helpers for ASCII-framed values (headers, tool output, settings).
#pragma once

#include <string>
#include <string_view>

namespace vornik::ascii {

// Without the ASCII white space (space, \t, \n, \v, \f, \r) at both ends; other bytes stay.
inline std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

// A..Z lower-cased and every other byte kept, whatever the locale: UTF-8 stays intact.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A switch turned on: "1", "true", "yes" or "on", in any case, white space around ignored.
inline bool means_yes(std::string_view s) {
  const std::string v = lower(trim(s));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace vornik::ascii
