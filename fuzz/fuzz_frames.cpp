// Received agent frames: decoding into queue records, the debug-line masking and the
// byte-exact serializer. The socket loop only hands frame bytes to detail::parse_frame,
// so the record logic is reached here without a socket. Both readers of frames, the fast
// one of flat frames and the general one, are checked against the JSON library's reader.
#include <cmath>
#include <stdexcept>
#include <vector>

#include <common/json_depth.hpp>

#include <wirelet/frame.hpp>

#include "decode.hpp"
#include "fuzz_support.hpp"

using namespace vornik;
using wirelet::Json;

namespace {

// Every value of `v`, depth first, without recursion (frames may be nested deeply).
template <class F>
bool all_values(const Json& v, F&& check) {
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* cur = todo.back();
    todo.pop_back();
    if (!check(*cur)) return false;
    if (cur->is_structured())
      for (const auto& item : *cur) todo.push_back(&item);
  }
  return true;
}

bool all_floats_finite(const Json& v) {
  return all_values(v, [](const Json& x) { return !x.is_number_float() || std::isfinite(x.get<double>()); });
}

bool is_secret_key(const std::string& key) {
  for (const char* k : {"user_token", "userToken", "defaultToken", "accessToken", "access_token", "refreshToken",
                        "refresh_token", "idToken", "id_token"})
    if (key == k) return true;
  return false;
}

// Every secret member, at any depth, shows "***".
bool tokens_masked(const Json& v) {
  return all_values(v, [](const Json& x) {
    if (!x.is_object()) return true;
    for (auto it = x.begin(); it != x.end(); ++it)
      if (is_secret_key(it.key()) && it.value() != "***") return false;
    return true;
  });
}

bool has_secret_key(const Json& v) {
  return !all_values(v, [](const Json& x) {
    if (!x.is_object()) return true;
    for (auto it = x.begin(); it != x.end(); ++it)
      if (is_secret_key(it.key())) return false;
    return true;
  });
}

// Same values and the same number types, member order included.
bool same_flat(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  auto x = a.begin();
  auto y = b.begin();
  for (; x != a.end(); ++x, ++y)
    if (x.key() != y.key() || x.value().type() != y.value().type() || x.value() != y.value()) return false;
  return true;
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
  // The line that is printed: no control character reaches the terminal.
  for (char c : wirelet::debug_frame_text(frame, binary, {"secret-token"}))
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  const bool shallow = json_depth::within(frame);
  if (binary && !wirelet::is_valid_utf8(frame)) {
    FUZZ_CHECK(shown.starts_with("b'") && shown.ends_with("'"));
    for (char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  } else if (shallow && Json::accept(frame)) {
    const Json masked = Json::parse(shown);  // still JSON
    FUZZ_CHECK(tokens_masked(masked));
    // The JSON reader stops at a NUL byte; masking may then also cover what follows it.
    if (!has_secret_key(Json::parse(frame)) && frame.find('\0') == std::string::npos) FUZZ_CHECK(shown == frame);
  } else if (!shallow) {
    // Too deep to read back here; masking still runs without recursion.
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
  // Past the nesting limit a frame is kept raw.
  if (!shallow && !binary) FUZZ_CHECK(record.size() == 2 && record["type"] == "_raw");
  // Whichever reader takes it, a JSON object frame gives what the library's own reader makes of
  // it, member order and repeated names (first place, last value) included.
  if (!binary && shallow && frame.find('\0') == std::string::npos && !frame.starts_with("\xEF\xBB\xBF")) {
    const Json general = Json::parse(frame, nullptr, false);
    if (!general.is_discarded() && general.is_object())
      FUZZ_CHECK(record == general && record.dump() == general.dump());
  }
  // The fast reader agrees with the general one wherever it answers.
  if (!binary) {
    Json fast;
    if (wirelet::detail::parse_flat_object(frame, fast)) {
      const Json general = Json::parse(frame, nullptr, false);
      FUZZ_CHECK(!general.is_discarded() && same_flat(fast, general) && same_flat(fast, record));
    }
  }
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
