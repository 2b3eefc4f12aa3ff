#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <chrono>
#include <cstdio>
#include <memory>

#include <common/async.hpp>
#include <common/http_client.hpp>
#include <common/json_depth.hpp>
#include <common/json_truth.hpp>

namespace vornik::cargate {
namespace {

// Header values travel on one line; a line break would start a header of its own.
void check_header_value(std::string_view value, const char* what) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument(std::string(what) + " must not contain CR, LF or NUL characters");
}

// An upload always names its user; an absent one is a caller's mistake, not an empty text.
void require_user_id(const UploadSettings& settings) {
  if (!settings.user_id) throw std::invalid_argument("The user id (user_id) is required for an upload");
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

http_client::Target upload_target(const std::string& base_url) {
  if (!starts_with_ci(base_url, "http://") && !starts_with_ci(base_url, "https://"))
    throw std::invalid_argument("Invalid file service URL (expected http:// or https://): " + base_url);
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  try {
    return http_client::parse_url(url + "/api/v2/upload_attachment");
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("Invalid file service URL (") + e.what() + "): " + base_url);
  }
}

// A response text as an error text may quote it.
std::string quoted(std::string text, std::string_view token) {
  return cut_utf8(redact_token(std::move(text), token), MAX_QUOTED_BODY_BYTES);
}

std::string compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

AttachmentRecord upload_attachment_sync(const UploadSettings& settings, const LocalAttachment& attachment) {
  require_user_id(settings);
  const std::string& user_id = *settings.user_id;
  const std::string token = settings.token.value_or("");
  check_header_value(token, "The access token");
  check_header_value(user_id, "The user id");
  check_header_value(attachment.type, "The attachment type");

  // A missing file is named before anything is said about the service's address.
  const auto resolved = resolve_attachment_path(attachment.path);
  require_regular_file(resolved, attachment.path);
  const http_client::Target target = upload_target(settings.base_url);

  const std::string declared_type = attachment.type.empty() ? guess_type(resolved) : attachment.type;
  const std::string boundary = make_boundary();
  MultipartFrame frame =
      build_multipart_frame(boundary, resolved.filename().string(), declared_type, settings.thread_id, user_id);
  OpenedFile file = open_attachment(resolved, attachment.path);
  BodySource source(std::move(frame), file.fd, file.size, attachment.path);

  http_client::Request request;
  request.method = http_client::http::verb::post;
  request.target = target;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  if (!token.empty()) {
    request.headers.emplace_back("Vornik-Authorization", token);
    request.headers.emplace_back("x-user-token", token);
  }
  if (!user_id.empty()) request.headers.emplace_back("x-user-id", user_id);
  request.body_size = source.size();
  request.body = [&source](char* out, std::size_t max) { return source.read(out, max); };
  http_client::Limits limits;
  limits.connect = std::chrono::seconds(UPLOAD_TIMEOUT_SECONDS);
  // No byte for this long in either direction counts as a stalled network wait.
  limits.idle = std::chrono::seconds(UPLOAD_TIMEOUT_SECONDS);

  http_client::Response response;
  try {
    response = http_client::exchange(request, limits);
  } catch (const http_client::TransferError& e) {
    if (e.stage() == http_client::Stage::receive) throw TransportError(e.what());
    throw UploadError(std::string("Upload failed: ") + e.what());
  }

  const long status = static_cast<long>(response.status);
  if (status < 200 || status > 299)
    throw UploadError("Upload failed (" + std::to_string(status) + "): " + quoted(decode_utf8_lossy(response.body), token),
                      status);
  if (response.truncated)
    throw UploadError("Upload response is larger than " + std::to_string(http_client::MAX_RESPONSE_BYTES) + " bytes");

  const std::string& body = response.body;
  if (!is_valid_utf8(body)) throw ResponseDecodeError("Upload response is not valid UTF-8");
  if (settings.debug) {
    std::string line = "[DEBUG][FILE_API][RESPONSE] " + redact_token(body, token) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  if (!json_depth::within(body))
    throw UploadError("Upload returned non-JSON response (nested deeper than " +
                      std::to_string(json_depth::MAX_JSON_DEPTH) + " levels): " + quoted(body, token));
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw UploadError("Upload returned non-JSON response: " + quoted(body, token));
  const nlohmann::ordered_json* rel = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("relative_path");
    if (it != doc.end() && !json_truth::is_falsy(*it)) rel = &*it;
  }
  if (!rel) throw UploadError("Upload response missing relative_path: " + quoted(compact(doc), token));

  AttachmentRecord record = nlohmann::ordered_json::object();
  record["file_path"] = rel->is_string() ? rel->get<std::string>() : compact(*rel);
  record["type"] = declared_type;
  record["description"] = attachment.description;
  return record;
}

boost::asio::awaitable<std::vector<AttachmentRecord>> upload_attachments(
    boost::asio::thread_pool& pool, UploadSettings settings, std::vector<LocalAttachment> attachments) {
  struct Job {
    UploadSettings settings;
    LocalAttachment attachment;
  };
  require_user_id(settings);
  std::vector<AttachmentRecord> records;
  records.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    // The worker owns its copy, so a caller that stops waiting leaves it running to its
    // end. Only a plain pointer is captured: g++ 12 mis-copies closures with non-trivial
    // members on their way through a co_await (they are copied bitwise, then destroyed twice).
    auto* job = new Job{settings, attachment};
    auto op = async::offload(pool, [job] {
      std::unique_ptr<Job> owned(job);
      return upload_attachment_sync(owned->settings, owned->attachment);
    });
    records.push_back(co_await std::move(op));
  }
  co_return records;
}

}  // namespace vornik::cargate
