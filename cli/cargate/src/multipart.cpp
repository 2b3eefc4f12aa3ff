/*
 * Builds a multipart/form-data upload body and streams it without loading the file.
 * build_multipart_frame makes the text before and after the file part. open_attachment checks,
 * opens and measures the file. BodySource::read then hands out head, file bytes and tail in that
 * order, tracking its place in offset_. The announced length depends on the measured size, so
 * reads throw UploadError if the file shrinks or grows meanwhile. BodySource takes the descriptor
 * from OpenedFile and closes it when destroyed.
 */
#include <cargate/cargate.hpp>
#include <cargate/multipart.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <common/home.hpp>
#include <common/random_id.hpp>
#include <common/utf8.hpp>

namespace vornik::cargate {

namespace fs = std::filesystem;

// A random part keeps the boundary from turning up by chance in the file, which a multipart
// boundary must not do.
std::string make_boundary() { return "----pilotdeck-upload-" + random_id::uuid_hex(); }

// Only the quote, CR and LF are escaped, because they could end the quoted parameter or start a
// new header line. For example, 'a"b.txt' becomes 'a%22b.txt'; every other byte, UTF-8 included,
// passes unchanged.
std::string encode_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// The head holds the opening delimiter, the file part's headers and the blank line that ends them,
// so the file bytes follow it directly. The tail holds the CRLF that ends the file content, the
// thread_id and user_id fields, and the closing delimiter.
MultipartFrame build_multipart_frame(std::string_view boundary, std::string_view filename,
                                     std::string_view content_type, std::string_view thread_id,
                                     std::string_view user_id) {
  constexpr std::string_view crlf = "\r\n";
  MultipartFrame f;
  auto& h = f.head;
  h.append("--").append(boundary).append(crlf);
  h.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(encode_filename(filename))
      .append("\"")
      .append(crlf);
  h.append("Content-Type: ").append(content_type).append(crlf);
  h.append(crlf);

  auto& t = f.tail;
  // This CRLF belongs to the next delimiter, not to the file, so the file's own bytes are not
  // altered.
  t.append(crlf);
  auto field = [&](std::string_view name, std::string_view value) {
    t.append("--").append(boundary).append(crlf);
    t.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(crlf);
    t.append(crlf);
    t.append(value).append(crlf);
  };
  field("thread_id", thread_id);
  field("user_id", user_id);
  // The trailing "--" marks the last delimiter; nothing after it belongs to the body.
  t.append("--").append(boundary).append("--").append(crlf);
  return f;
}

BodySource::BodySource(MultipartFrame frame, int fd, std::uint64_t file_size, std::string shown_path)
    : frame_(std::move(frame)), fd_(fd), file_size_(file_size), shown_path_(std::move(shown_path)) {}

BodySource::~BodySource() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A return of 0 means end of file. EINTR retries the read, and any other error throws with the
// path the user gave rather than the resolved one.
std::size_t read_some(int fd, char* out, std::size_t max, const std::string& shown_path) {
  for (;;) {
    ssize_t n = ::read(fd, out, max);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw fs::filesystem_error("cannot read attachment", fs::path(shown_path),
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

std::size_t BodySource::read_file(char* out, std::size_t max) { return read_some(fd_, out, max, shown_path_); }

// offset_ walks three ranges: the head, then file_size_ file bytes, then the tail. With a 100-byte
// head and max 120 from offset 0, one call copies the 100 head bytes and then reads up to 20 file
// bytes. Short file reads just loop, so fewer than max bytes come back only at the end of the
// body.
std::size_t BodySource::read(char* out, std::size_t max) {
  const std::uint64_t head_end = frame_.head.size();
  const std::uint64_t file_end = head_end + file_size_;
  std::size_t given = 0;
  while (given < max && offset_ < size()) {
    if (offset_ < head_end) {
      std::size_t n = std::min<std::uint64_t>(max - given, head_end - offset_);
      frame_.head.copy(out + given, n, offset_);
      given += n;
      offset_ += n;
    } else if (offset_ < file_end) {
      std::size_t want = std::min<std::uint64_t>(max - given, file_end - offset_);
      std::size_t n = read_file(out + given, want);
      // A zero read before the measured end means the file shrank. Sending on would deliver fewer
      // bytes than announced.
      if (n == 0) throw UploadError("Attachment changed size during upload (it shrank): " + shown_path_);
      given += n;
      offset_ += n;
    } else {
      // This holds only on the first step into the tail, so the one-byte probe runs once. The
      // descriptor is then exactly at the measured size.
      if (offset_ == file_end) {
        // The length was announced up front; a file that grew (an empty one too) would be
        // sent cut short.
        char extra;
        if (read_file(&extra, 1) != 0)
          throw UploadError("Attachment changed size during upload (it grew): " + shown_path_);
      }
      std::size_t n = std::min<std::uint64_t>(max - given, size() - offset_);
      // The tail is indexed from its own start, so the file's end offset is subtracted.
      frame_.tail.copy(out + given, n, offset_ - file_end);
      given += n;
      offset_ += n;
    }
  }
  return given;
}

// stat follows symbolic links, so a link to a regular file passes. Folders, devices and pipes are
// reported as not found.
void require_regular_file(const fs::path& resolved, const std::string& shown_path) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    // Only a path that is not there is missing; one that may not be looked at (a folder on the
    // way the user may not enter) cannot be read, and the user is told why.
    if (errno != ENOENT && errno != ENOTDIR)
      throw fs::filesystem_error("cannot open attachment", resolved, std::error_code(errno, std::generic_category()));
    throw AttachmentNotFoundError("Attachment not found: " + shown_path);
  }
  if (!S_ISREG(st.st_mode)) throw AttachmentNotFoundError("Attachment not found: " + shown_path);
}

OpenedFile open_attachment(const fs::path& resolved, const std::string& shown_path) {
  require_regular_file(resolved, shown_path);
  struct stat st {};
  // O_CLOEXEC keeps the descriptor out of child processes. O_NOCTTY keeps a terminal opened here
  // from becoming the controlling one.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw fs::filesystem_error("cannot open attachment", resolved, std::error_code(errno, std::generic_category()));
  // Measured on the open file, so a swap of the name after the check cannot slip in.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw AttachmentNotFoundError("Attachment not found: " + shown_path);
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Files of /proc and /sys report a size of 0 whatever they hold: they are measured by reading
  // them to their end, then sent like any other file (and checked against that size).
  if (size == 0) {
    try {
      char piece[16 << 10];
      while (const std::size_t n = read_some(fd, piece, sizeof piece, shown_path)) {
        size += n;
        // The cap is tested after each 16 KiB piece, so at most one piece past the limit is read
        // before giving up.
        if (size > MAX_UNSIZED_FILE_BYTES)
          throw UploadError("Attachment reports no size and holds more than " +
                            std::to_string(MAX_UNSIZED_FILE_BYTES >> 20) + " MiB: " + shown_path);
      }
      // Rewinds to the start so that BodySource reads the content it just measured. An empty
      // regular file also passes through here and stays at size 0.
      if (::lseek(fd, 0, SEEK_SET) != 0)
        throw fs::filesystem_error("cannot read attachment", fs::path(shown_path),
                                   std::error_code(errno, std::generic_category()));
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  return OpenedFile{fd, size};
}

// Expands "~", makes the path absolute against the working folder (an empty path means that
// folder), then resolves links and ".." through weakly_canonical. The error_code forms keep these
// filesystem steps from throwing; on failure, a lexically normalised path is returned without link
// resolution.
fs::path resolve_attachment_path(const std::string& path) {
  const std::string expanded = home::expand_user(path);
  std::error_code ec;
  fs::path absolute = expanded.empty() ? fs::current_path(ec) : fs::absolute(expanded, ec);
  if (ec) return fs::path(expanded).lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

// Thin wrapper that gives the UTF-8 helpers a cargate name.
std::string decode_utf8_lossy(std::string_view bytes) { return utf8::replace_invalid(bytes); }

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

}  // namespace vornik::cargate
