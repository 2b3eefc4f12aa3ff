#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include <common/ascii.hpp>
#include <common/async.hpp>
#include <common/http_client.hpp>
#include <common/secret_mask.hpp>
#include <common/show_controls.hpp>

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
  return s.size() >= prefix.size() && ascii::lower(s.substr(0, prefix.size())) == prefix;
}

http_client::Target upload_target(const std::string& base_url) {
  if (!starts_with_ci(base_url, "http://") && !starts_with_ci(base_url, "https://"))
    throw std::invalid_argument("Invalid file service URL (expected http:// or https://): " +
                                net::mask_user_info(base_url));
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  try {
    return http_client::parse_url(url + "/api/v2/upload_attachment");
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("Invalid file service URL (") + e.what() + "): " +
                                net::mask_user_info(base_url));
  }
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

  UploadAnswer answer{static_cast<long>(response.status), std::move(response.body), std::nullopt};
  if (response.truncated) answer.cut_at = http_client::MAX_RESPONSE_BYTES;
  std::function<void(std::string_view)> print_debug_line;
  if (settings.debug && settings.debug_sink)
    print_debug_line = [&token, &settings](std::string_view body) {
      // Cleaned as every debug line is: the body may hold escape sequences for the terminal.
      const std::string masked =
          text::mask_secrets(body, {token, net::user_info_password(settings.base_url)}, MIN_MASKED_TOKEN);
      settings.debug_sink("[DEBUG][FILE_API][RESPONSE] " + text::show_controls(masked));
    };
  std::string file_path = read_upload_answer(answer, token, print_debug_line);

  AttachmentRecord record = nlohmann::ordered_json::object();
  record["file_path"] = std::move(file_path);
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
