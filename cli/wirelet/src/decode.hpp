// Turning one received frame into a queue record.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornik::wirelet::detail {

// Text of a binary frame: the encoding is told by a byte-order mark or by the zero
// bytes among the first four bytes (RFC 4627, section 3), UTF-8 otherwise.
// Throws std::runtime_error when the bytes are not valid in that encoding.
std::string decode_binary_text(std::string_view bytes);

// The record for one frame: the JSON object it holds, or {"type": "_raw", "raw": ...}
// when it is not JSON text or is nested deeper than json_depth::MAX_JSON_DEPTH (the raw
// text, or a JSON binary value for a binary frame).
// Throws std::runtime_error for undecodable bytes or a JSON value that is not an object.
// The data of a text frame must be valid UTF-8, as the WebSocket layer guarantees.
// `reuse`, an object record already handled, lends its storage to the new record.
nlohmann::ordered_json parse_frame(std::string_view data, bool binary, nlohmann::ordered_json reuse = {});

// Reads a flat JSON object (members whose values are texts, integers of up to 18 digits,
// true, false or null) straight into `out`, the shape of nearly every agent frame.
// False, with `out` unspecified, for anything else: the general reader decides then.
// When it returns true, `out` is what the general reader gives for `text`.
bool parse_flat_object(std::string_view text, nlohmann::ordered_json& out);

}  // namespace vornik::wirelet::detail
