// UTF-8 text helpers of the artifact writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <common/text.hpp>

namespace vornik::spoolmark::detail {

// The code point at `i` and its byte length; a byte that starts no valid sequence decodes
// as INVALID with length 1.
inline constexpr char32_t INVALID = 0xFFFFFFFF;
char32_t decode(std::string_view s, std::size_t i, std::size_t& len);

// Letters and digits in the Unicode sense (alphabetic, decimal, digit or numeric).
bool is_alnum(char32_t c);
// C0, DEL, C1 and the line and paragraph separators.
bool is_control(char32_t c);

// Removes white space at both ends.
using text::trim;
// The first `max_chars` code points, then at most `max_bytes` bytes, cut between code points.
std::string_view cut(std::string_view s, std::size_t max_chars, std::size_t max_bytes);

}  // namespace vornik::spoolmark::detail
