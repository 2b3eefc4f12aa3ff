// Text forms of the agent protocol: the byte-exact frame serializer and the
// helpers behind the debug lines. No Asio here, so any translation unit may use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <common/show_controls.hpp>
#include <nlohmann/json.hpp>

namespace vornik::wirelet {

using Json = nlohmann::ordered_json;

// JSON text of one outgoing frame, as the agent service expects it: members in
// their stored order, ", " and ": " as separators, no line breaks, non-ASCII
// characters written raw (UTF-8), quote, backslash and control characters escaped
// (\n \r \t \b \f, other controls as \u00xx). Integers are written in decimal,
// floating-point numbers with `python_float_repr` (NaN and the infinities as the
// bare words NaN, Infinity, -Infinity).
// Throws std::invalid_argument for a value with no JSON form: a binary value, a
// discarded value, or a text that is not valid UTF-8.
std::string dump_frame(const Json& value);

// Shortest text that reads back as the same double, laid out like Python's repr:
// "10.0", "2.5", "1e-05", "1e+16", "0.0001", "-0.0".
std::string python_float_repr(double value);

// Debug form of a frame: when `text` is JSON, the value of every member that holds a
// secret (at any depth) is replaced by "***" and the rest of the text is kept as it was;
// any other text is returned unchanged. Secret members: "user_token", "userToken",
// "defaultToken" (text or token object), and a token object's "accessToken",
// "access_token", "refreshToken", "refresh_token", "idToken" and "id_token".
std::string mask_tokens(std::string_view text);

// Text from outside made safe for one terminal line (common/show_controls.hpp).
using text::show_controls;

// The text of a "[DEBUG][SEND]" or "[DEBUG][RECV]" line: bytes_repr for a binary frame
// that is not UTF-8, else the frame with its secret members masked, every form of each of
// `secrets` masked (text::mask_secrets) and controls shown (show_controls).
std::string debug_frame_text(std::string_view raw, bool binary, const std::vector<std::string>& secrets);

// Escaped form of bytes that are not valid UTF-8: b'...' with printable ASCII
// as itself, \t \n \r, \\ and \' escaped, every other byte as \xhh.
std::string bytes_repr(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vornik::wirelet
