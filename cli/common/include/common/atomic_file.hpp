// A file's content replaced in one step: a reader, or a crash, finds the old file or the new
// one, never a part.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <common/posix_io.hpp>

namespace vornik::atomic_file {

// The temporary file is "<name><TEMP_MARK>XXXXXX" beside the file.
inline constexpr std::string_view TEMP_MARK = ".tmp-";

// Where a replacement failed, for the caller's own error text.
enum class Step { create, mode, write, sync, close, rename };

// A failed replacement: the file is unchanged and the temporary file gone. code() holds the
// errno value.
class Error : public std::system_error {
 public:
  Error(Step step, int err) : std::system_error(err, std::generic_category()), step_(step) {}
  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

struct Options {
  // The file's mode. Unset: an existing file keeps its mode (best effort), a new one gets 0600.
  std::optional<mode_t> mode = std::nullopt;
  // Runs once the new content is durable, just before the rename; an exception from it
  // abandons the replacement and passes on.
  std::function<void()> before_rename = nullptr;
};

// Writes `text` to a unique temporary file beside `path`, fsyncs it and renames it over
// `path`, then fsyncs the folder so that the rename lasts too (best effort: the new content
// is in place by then). Throws Error.
inline void replace(const std::filesystem::path& path, std::string_view text, const Options& options = {}) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::string temp = (folder / (path.filename().string() + std::string(TEMP_MARK) + "XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Error(Step::create, errno);
  const auto abandon = [&](Step step, int err, bool still_open) {
    if (still_open) ::close(fd);
    ::unlink(temp.c_str());
    throw Error(step, err);
  };

  if (options.mode) {
    if (::fchmod(fd, *options.mode) != 0) abandon(Step::mode, errno, true);
  } else if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, st.st_mode & 07777);
  }
  if (!posix_io::write_all(fd, text)) abandon(Step::write, errno, true);
  if (::fsync(fd) != 0) abandon(Step::sync, errno, true);
  if (::close(fd) != 0) abandon(Step::close, errno, false);
  if (options.before_rename) {
    try {
      options.before_rename();
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) abandon(Step::rename, errno, false);

  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace vornik::atomic_file
