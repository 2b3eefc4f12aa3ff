// Building blocks of one upload request: the multipart frame around the file,
// the streaming body source, the reading of the service's answer and the texts
// quoted from it. The upload uses them; they are public so that their exact
// bytes can be checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornik::cargate {

// "----pilotdeck-upload-" and 32 lowercase hex digits of a fresh UUID v4.
std::string make_boundary();

// A file name as written in the `filename` parameter: `"`, CR and LF become
// %22, %0D and %0A so that the name cannot end the parameter or the header.
std::string encode_filename(std::string_view name);

// The bytes before and after the file's content.
struct MultipartFrame {
  std::string head;  // boundary line, disposition, content type, blank line
  std::string tail;  // CR LF ending the content, the two text parts, closing line
  std::uint64_t content_length(std::uint64_t file_size) const { return head.size() + file_size + tail.size(); }
};

MultipartFrame build_multipart_frame(std::string_view boundary, std::string_view filename,
                                     std::string_view content_type, std::string_view thread_id,
                                     std::string_view user_id);

// Streams head, then the file from disk, then tail. Fails with UploadError when the
// file does not hold exactly `file_size` bytes while it is read.
class BodySource {
 public:
  // Takes ownership of `fd`.
  BodySource(MultipartFrame frame, int fd, std::uint64_t file_size, std::string shown_path);
  ~BodySource();
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  std::uint64_t size() const { return frame_.content_length(file_size_); }
  // Fills at most `max` bytes; 0 once everything was given.
  std::size_t read(char* out, std::size_t max);

 private:
  std::size_t read_file(char* out, std::size_t max);

  MultipartFrame frame_;
  int fd_;
  std::uint64_t file_size_;
  std::string shown_path_;
  std::uint64_t offset_ = 0;  // bytes of the whole body already given
};

// A file that reports a size of 0 (as those of /proc and /sys do) is read to its end to learn
// its size, up to this many bytes.
inline constexpr std::uint64_t MAX_UNSIZED_FILE_BYTES = 16u << 20;

// An open regular file and its size, measured on the open descriptor (or, for a file that
// reports none, by reading it).
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// AttachmentNotFoundError (quoting `shown_path`) when `resolved` is missing or, after following
// links, no regular file; std::filesystem::filesystem_error when it may not be looked at.
void require_regular_file(const std::filesystem::path& resolved, const std::string& shown_path);

// Opens `resolved` for reading. AttachmentNotFoundError (quoting `shown_path`) when
// it is not a regular file; std::filesystem::filesystem_error when it cannot be opened.
OpenedFile open_attachment(const std::filesystem::path& resolved, const std::string& shown_path);

// "~" expansion (the home folder rule every file of the program follows), then an absolute path with ".", ".." and symbolic links resolved.
// A path that does not exist still resolves.
std::filesystem::path resolve_attachment_path(const std::string& path);

// What the file service answered to an upload, as the HTTP client read it.
struct UploadAnswer {
  long status = 0;
  std::string body;
  // The client's read cap, when the body was longer and was cut there.
  std::optional<std::size_t> cut_at;
};

// The uploaded file's path on the service: the answer's "relative_path", as text, or in compact
// JSON when it is not a text. In this order, a status outside 2xx is an UploadError carrying the
// status, a cut body an UploadError, a body that is not UTF-8 a ResponseDecodeError; then
// `on_body` sees the body (the upload's debug line), and a body that is not JSON, nests past the
// limit for outside JSON or names no path is an UploadError. Error texts quote at most
// MAX_QUOTED_BODY_BYTES of the body, with `token` masked.
std::string read_upload_answer(const UploadAnswer& answer, std::string_view token,
                               const std::function<void(std::string_view body)>& on_body = nullptr);

// UTF-8 decoding with each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The upload's debug line and error texts mask its token whatever the token's length: they
// quote the file service's answer alone, where a garbled word costs less than a shown token.
inline constexpr std::size_t MIN_MASKED_TOKEN = 1;

}  // namespace vornik::cargate
