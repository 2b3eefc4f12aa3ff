/*
 * Turns the file service's answer to an upload into the uploaded file's path, checking status, cut
 * body, UTF-8, nesting depth and shape in that order, and builds error texts that quote a masked,
 * length-capped piece of the body.
 */
#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <common/json_depth.hpp>
#include <common/json_text.hpp>
#include <common/json_truth.hpp>
#include <common/secret_mask.hpp>
#include <common/text.hpp>

namespace vornik::cargate {
namespace {

// A response text as an error text may quote it.
std::string quoted(std::string_view body, std::string_view token) {
  // Masking comes before cutting, so a token that crosses the cap is never left half shown.
  return std::string(text::utf8_prefix(text::mask_secret(body, token, MIN_MASKED_TOKEN), MAX_QUOTED_BODY_BYTES));
}

std::string compact(const nlohmann::ordered_json& v) {
  // The replace handler keeps dump from throwing on invalid UTF-8 inside strings.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string read_upload_answer(const UploadAnswer& answer, std::string_view token,
                               const std::function<void(std::string_view body)>& on_body) {
  const long status = answer.status;
  // The body is not yet known to be UTF-8 here, so it is decoded lossily; a 404 reads "Upload
  // failed (404): ...".
  if (status < 200 || status > 299)
    throw UploadError("Upload failed (" + std::to_string(status) + "): " + quoted(decode_utf8_lossy(answer.body), token),
                      status);
  if (answer.cut_at) throw UploadError("Upload response is larger than " + std::to_string(*answer.cut_at) + " bytes");

  const std::string& body = answer.body;
  if (!is_valid_utf8(body)) throw ResponseDecodeError("Upload response is not valid UTF-8");
  if (on_body) on_body(body);

  // Depth is checked before parsing, so deep nesting never reaches the parser.
  if (!json_depth::within(body))
    throw UploadError("Upload returned non-JSON response (nested deeper than " +
                      std::to_string(json_depth::MAX_JSON_DEPTH) + " levels): " + quoted(body, token));
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw UploadError("Upload returned non-JSON response: " + quoted(body, token));
  const nlohmann::ordered_json* rel = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("relative_path");
    // A relative_path that json_truth counts as falsy is treated as absent.
    if (it != doc.end() && !json_truth::is_falsy(*it)) rel = &*it;
  }
  if (!rel) throw UploadError("Upload response missing relative_path: " + quoted(compact(doc), token));
  return json_text::text_form(*rel);
}

}  // namespace vornik::cargate
