#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <common/lazy_curl.hpp>

#include <common/async.hpp>
#include <common/json_truth.hpp>

namespace vornik::cargate {
namespace {

// The loaded library once it is ready; failures to load read as upload failures.
const lazy_curl::Api& curl_api() {
  try {
    return lazy_curl::api();
  } catch (const lazy_curl::LoadError& e) {
    throw UploadError(std::string("Upload failed: ") + e.what());
  }
}

// Header values travel on one line; a line break would start a header of its own.
void check_header_value(std::string_view value, const char* what) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument(std::string(what) + " must not contain CR, LF or NUL characters");
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string upload_endpoint(const std::string& base_url) {
  if (!starts_with_ci(base_url, "http://") && !starts_with_ci(base_url, "https://"))
    throw std::invalid_argument("Invalid file service URL (expected http:// or https://): " + base_url);
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/v2/upload_attachment";
}

// A response text as an error text may quote it.
std::string quoted(std::string text, std::string_view token) {
  return cut_utf8(redact_token(std::move(text), token), MAX_QUOTED_BODY_BYTES);
}

std::string compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Transfer {
  BodySource* body = nullptr;
  std::exception_ptr body_error;
  std::string response;
  bool upload_done = false;
  bool response_started = false;
};

extern "C" size_t read_body(char* out, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->body->read(out, size * nitems);
  } catch (...) {
    t->body_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

extern "C" size_t write_response(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.append(data, size * nmemb);
  return size * nmemb;
}

extern "C" size_t on_header(char*, size_t size, size_t nitems, void* user) {
  static_cast<Transfer*>(user)->response_started = true;
  return size * nitems;
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ultotal > 0 && ulnow >= ultotal) t->upload_done = true;
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_api().easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};

std::string transport_reason(CURL* curl, CURLcode code, const char* errbuf) {
  std::string reason = errbuf[0] ? errbuf : curl_api().easy_strerror(code);
  long os_errno = 0;
  curl_api().easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) {
    std::string os_text = std::strerror(static_cast<int>(os_errno));
    if (reason.find(os_text) == std::string::npos) reason += " (" + os_text + ")";
  }
  return reason;
}

}  // namespace

AttachmentRecord upload_attachment_sync(const UploadSettings& settings, const LocalAttachment& attachment) {
  const std::string user_id = settings.user_id.value_or("");
  const std::string token = settings.token.value_or("");
  check_header_value(token, "The access token");
  check_header_value(user_id, "The user id");
  check_header_value(attachment.type, "The attachment type");
  const std::string url = upload_endpoint(settings.base_url);

  const auto resolved = resolve_attachment_path(attachment.path);
  const std::string declared_type = attachment.type.empty() ? guess_type(resolved) : attachment.type;
  const std::string boundary = make_boundary();
  MultipartFrame frame =
      build_multipart_frame(boundary, resolved.filename().string(), declared_type, settings.thread_id, user_id);
  OpenedFile file = open_attachment(resolved, attachment.path);
  BodySource source(std::move(frame), file.fd, file.size, attachment.path);

  const lazy_curl::Api& api = curl_api();
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
  if (!curl) throw UploadError("Upload failed: cannot create an HTTP transfer");

  curl_slist* raw_headers = nullptr;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = api.slist_append(raw_headers, line.c_str());
    if (!next) {
      api.slist_free_all(raw_headers);
      throw std::bad_alloc();
    }
    raw_headers = next;
  };
  add_header("Content-Type: multipart/form-data; boundary=" + boundary);
  if (!token.empty()) {
    add_header("Vornik-Authorization: " + token);
    add_header("x-user-token: " + token);
  }
  if (!user_id.empty()) add_header("x-user-id: " + user_id);
  add_header("Expect:");  // the body goes at once, without waiting for "100 Continue"
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw_headers);

  Transfer t;
  t.body = &source;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_POST, 1L);
  api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size()));
  api.easy_setopt(c, CURLOPT_READFUNCTION, read_body);
  api.easy_setopt(c, CURLOPT_READDATA, &t);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, write_response);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, UPLOAD_TIMEOUT_SECONDS);
  // No byte for this long in either direction counts as a stalled network wait.
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, UPLOAD_TIMEOUT_SECONDS);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  CURLcode code = api.easy_perform(c);
  if (t.body_error) std::rethrow_exception(t.body_error);
  if (code != CURLE_OK) {
    std::string reason = transport_reason(c, code, errbuf);
    if (code == CURLE_OPERATION_TIMEDOUT && reason.find("timed out") == std::string::npos)
      reason = "Timed out: " + reason;
    if (t.upload_done || t.response_started) throw TransportError(reason);
    throw UploadError("Upload failed: " + reason);
  }

  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw UploadError("Upload failed (" + std::to_string(status) + "): " + quoted(decode_utf8_lossy(t.response), token),
                      status);

  if (!is_valid_utf8(t.response)) throw ResponseDecodeError("Upload response is not valid UTF-8");
  if (settings.debug) {
    std::string line = "[DEBUG][FILE_API][RESPONSE] " + redact_token(t.response, token) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  auto doc = nlohmann::ordered_json::parse(t.response, nullptr, false);
  if (doc.is_discarded()) throw UploadError("Upload returned non-JSON response: " + quoted(t.response, token));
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
