// The cleaning step shared by markup rendering and literal prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornik::console::detail {

// Appends `text` to `out` without control characters other than newline and tab. A C1
// control (U+0080..U+009F in UTF-8) is judged against what `out` holds beyond `floor`, so
// that removing a byte in between cannot join its two bytes.
void append_sanitized(std::string& out, std::string_view text, std::size_t floor = 0);

}  // namespace vornik::console::detail
