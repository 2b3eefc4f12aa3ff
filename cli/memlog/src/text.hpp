// Text helpers shared by the store's translation units.
#pragma once

#include <string>
#include <string_view>

#include <common/json_text.hpp>
#include <common/json_truth.hpp>

#include "memlog/memlog.hpp"

namespace vornik::memlog::detail {

// Removes white space in the Unicode sense at both ends of a UTF-8 text.
std::string_view trim(std::string_view text);

// `text` with U+FFFD for every byte sequence that is not UTF-8 (one per maximal bad part);
// the store file must be UTF-8, and a working folder or a branch name need not be.
std::string valid_utf8(std::string_view text);

using json_truth::is_falsy;

// A stored value "taken as text": falsy values as "", true as "True" (matching how the store
// reads foreign files), a text as itself, anything else as its one-line JSON form.
using json_text::text_or_empty;

}  // namespace vornik::memlog::detail
