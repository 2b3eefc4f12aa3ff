// Turning server-supplied values into text that is safe to show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornik::renderer {

using Json = nlohmann::ordered_json;

// Server text made printable: invalid UTF-8 becomes U+FFFD, and every control
// character other than newline and tab (ESC, CR, DEL and the C1 range included) is
// removed, so the text can neither break the encoding nor steer the terminal.
// The result is still raw text: print it literally, never as markup.
std::string clean_server_text(std::string_view text);
// The same appended to `out`.
void append_cleaned(std::string& out, std::string_view text);
// The same without a copy when there is nothing to clean (the common case): `text` itself,
// else the cleaned text in `scratch`.
std::string_view clean_server_text(std::string_view text, std::string& scratch);
// How many bytes at the start of `text` the cleaning keeps unchanged.
std::size_t clean_prefix_length(std::string_view text);

}  // namespace vornik::renderer
