// Outside text made safe for one terminal line, the same way on every debug line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <common/utf8.hpp>

namespace vornik::text {

// Tab, line feed and carriage return as \t \n \r, other C0 controls, DEL and bytes that are
// not UTF-8 as \xhh, the C1 controls (U+0080..U+009F) as \u00hh, the bidirectional
// formatting characters and the line and paragraph separators as \uhhhh (a right-to-left
// override would show the text after it reversed); everything else unchanged.
inline std::string show_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](const char* prefix, unsigned value, int digits = 2) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else hex("\\x", c);
      ++i;
      continue;
    }
    const utf8::Step step = utf8::decode(text, i);
    if (!step.valid) {
      hex("\\x", c);
      ++i;
    } else if (step.cp <= 0x9F) {  // the C1 controls, CSI among them
      hex("\\u00", static_cast<unsigned>(step.cp));
      i += step.size;
    } else if (step.cp == 0x061C || step.cp == 0x200E || step.cp == 0x200F || (step.cp >= 0x2028 && step.cp <= 0x202E) ||
               (step.cp >= 0x2066 && step.cp <= 0x2069)) {
      hex("\\u", static_cast<unsigned>(step.cp), 4);
      i += step.size;
    } else {
      out.append(text.substr(i, step.size));
      i += step.size;
    }
  }
  return out;
}

}  // namespace vornik::text
