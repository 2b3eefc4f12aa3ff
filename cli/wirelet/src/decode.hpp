// Turning one received frame into a queue record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vornik::wirelet::detail {

// Text of a binary frame: the encoding is told by a byte-order mark or by the
// zero bytes among the first four bytes (RFC 4627, section 3), UTF-8 otherwise.
// Throws std::runtime_error when the bytes are not valid in that encoding.
std::string decode_binary_text(const std::string& bytes);

// The record for one frame: the JSON object it holds, or {"type": "_raw", "raw": ...}
// when it is not JSON text (the raw text, or a JSON binary value for a binary frame).
// Throws std::runtime_error for undecodable bytes or a JSON value that is not an object.
nlohmann::ordered_json parse_frame(const std::string& data, bool binary);

}  // namespace vornik::wirelet::detail
