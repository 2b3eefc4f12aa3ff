// Attachment upload client: sends local files to the file service as multipart
// forms and returns the server-side records that a query carries.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

namespace vornik::cargate {

// A local file to upload before sending a query.
struct LocalAttachment {
  std::string path{};       // as the user gave it; may start with "~" or be relative
  std::string description{};  // copied into the record, never sent
  std::string type{};       // MIME type to declare; empty means guess from the name
};

// {"file_path", "type", "description"} in that order.
using AttachmentRecord = nlohmann::ordered_json;

// Takes one debug line, without its line end. Called on the upload's worker thread.
using DebugSink = std::function<void(std::string_view line)>;

// Where and as whom to upload. `user_id` absent counts as the empty text;
// `token` absent or empty sends no authorization headers.
struct UploadSettings {
  std::string base_url{};
  std::optional<std::string> user_id{};
  std::string thread_id{};
  std::optional<std::string> token{};
  bool debug = false;  // show the success response body
  DebugSink debug_sink{};  // where debug lines go; none are made without one
};

// The path is missing or is not a regular file. Carries the path as the record holds it.
class AttachmentNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service refused the upload, the transfer could not be made, the attachment
// changed while it was sent, or the success answer was unusable.
class UploadError : public std::runtime_error {
 public:
  explicit UploadError(const std::string& what, std::optional<long> status = std::nullopt)
      : std::runtime_error(what), status_(status) {}
  // The HTTP status of a refused upload.
  std::optional<long> status() const { return status_; }

 private:
  std::optional<long> status_;
};

// Waiting for or reading the response failed after the request went out.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A success response whose body is not valid UTF-8.
class ResponseDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connection set-up and each wait for the network are bounded by this.
inline constexpr long UPLOAD_TIMEOUT_SECONDS = 30;
// Longest piece of a response body quoted in an error text.
inline constexpr std::size_t MAX_QUOTED_BODY_BYTES = 2000;

// The MIME type for a file name, or "file" when unknown. Compression suffixes
// (.gz, .bz2, .xz, .br, .Z) are dropped before the lookup.
std::string guess_type(const std::filesystem::path& local_path);

// Uploads one file, blocking the calling thread. Bad settings (CR, LF or NUL in
// the token, user id or declared type; a base URL without http/https scheme)
// throw std::invalid_argument before anything is read or sent.
AttachmentRecord upload_attachment_sync(const UploadSettings& settings, const LocalAttachment& attachment);

// Uploads the files one after another, each on a worker of `pool`, and returns one
// record per file in input order. The first failure ends the run and propagates.
boost::asio::awaitable<std::vector<AttachmentRecord>> upload_attachments(
    boost::asio::thread_pool& pool, UploadSettings settings, std::vector<LocalAttachment> attachments);

}  // namespace vornik::cargate
