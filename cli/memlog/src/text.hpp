// Text helpers shared by the store's translation units.
#pragma once

#include <string>
#include <string_view>

#include <common/json_text.hpp>
#include <common/json_truth.hpp>
#include <common/text.hpp>
#include <common/utf8.hpp>

#include "memlog/memlog.hpp"

namespace vornik::memlog::detail {

// Removes white space in the Unicode sense at both ends of a UTF-8 text.
using text::trim;

// The store file must be UTF-8, and a working folder or a branch name need not be.
using utf8::replace_invalid;

using json_truth::is_falsy;

// A stored value "taken as text": falsy values as "", true as "True" (matching how the store
// reads foreign files), a text as itself, anything else as its one-line JSON form.
using json_text::text_or_empty;

}  // namespace vornik::memlog::detail
