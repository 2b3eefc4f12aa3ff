// Received agent frames: decoding into queue records, the debug-line masking and the
// byte-exact serializer. The socket loop only hands frame bytes to detail::parse_frame,
// so the record logic is reached here without a socket.
#include <cmath>
#include <stdexcept>

#include <wirelet/frame.hpp>

#include "decode.hpp"
#include "fuzz_support.hpp"

using namespace vornik;
using wirelet::Json;

namespace {

bool all_floats_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v) if (!all_floats_finite(item)) return false;
  return true;
}

bool is_token_key(const std::string& key) { return key == "user_token" || key == "userToken"; }

// Every token member, at any depth, shows "***".
bool tokens_masked(const Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_token_key(it.key()) && it.value() != "***") return false;
      if (!tokens_masked(it.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) if (!tokens_masked(item)) return false;
  }
  return true;
}

bool has_token_key(const Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (is_token_key(it.key()) || has_token_key(it.value())) return true;
  } else if (v.is_array()) {
    for (const auto& item : v) if (has_token_key(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: odd for a binary frame.
  const bool binary = data[0] & 1;
  const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The debug line of the frame, as the receive loop prints it.
  const std::string shown = binary && !wirelet::is_valid_utf8(frame) ? wirelet::bytes_repr(frame)
                                                                     : wirelet::mask_tokens(frame);
  if (binary && !wirelet::is_valid_utf8(frame)) {
    FUZZ_CHECK(shown.starts_with("b'") && shown.ends_with("'"));
    for (char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  } else if (Json::accept(frame)) {
    const Json masked = Json::parse(shown);  // still JSON
    FUZZ_CHECK(tokens_masked(masked));
    // The JSON reader stops at a NUL byte; masking may then also cover what follows it.
    if (!has_token_key(Json::parse(frame)) && frame.find('\0') == std::string::npos) FUZZ_CHECK(shown == frame);
  } else {
    FUZZ_CHECK(shown == frame);
  }

  Json record;
  try {
    record = wirelet::detail::parse_frame(frame, binary);
  } catch (const std::runtime_error&) {
    return 0;  // undecodable bytes or a JSON value that is not an object: the loop reports it
  }
  FUZZ_CHECK(record.is_object());
  // A NUL byte cannot stand anywhere in a JSON text: such a frame is kept raw.
  if (!binary && frame.find('\0') != std::string::npos) FUZZ_CHECK(record.size() == 2 && record["type"] == "_raw");
  // Bytes that are not JSON are kept whole.
  if (auto raw = record.find("raw"); raw != record.end() && raw->is_binary()) {
    FUZZ_CHECK(binary);
    FUZZ_CHECK(std::string(raw->get_binary().begin(), raw->get_binary().end()) == frame);
  }

  // Serializing a received record and reading it back gives the same value.
  std::string text;
  try {
    text = wirelet::dump_frame(record);
  } catch (const std::invalid_argument&) {
    // No JSON form: a binary payload, or a text that is not UTF-8 (only from a text frame
    // whose bytes were kept raw).
    return 0;
  }
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  FUZZ_CHECK(wirelet::is_valid_utf8(text));
  if (all_floats_finite(record)) {
    const Json back = Json::parse(text);
    FUZZ_CHECK(back == record);
    FUZZ_CHECK(wirelet::dump_frame(back) == text);
  }
  return 0;
}
