// A file's content replaced in one step: a reader, or a crash, finds the old file or the new
// one, never a part.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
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
inline constexpr std::size_t TEMP_SUFFIX_CHARS = 6;  // what mkostemp puts in place of "XXXXXX"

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

// Removes the temporary files that replacements of `path` killed before their rename left
// behind, each a full copy of the content: only names replace() makes, only regular files (no
// folder, no link), and only those untouched for `min_age` (a writer that is still filling one
// is spared; zero takes them all). Returns how many went. Best effort: nothing is reported.
inline std::size_t remove_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age) {
  const std::string prefix = path.filename().string() + std::string(TEMP_MARK);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() != prefix.size() + TEMP_SUFFIX_CHARS || !name.starts_with(prefix)) continue;
    const std::string_view suffix = name.substr(prefix.size());
    const bool ours = std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    struct stat st {};
    if (!ours || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || (min_age.count() > 0 && st.st_mtime >= cutoff)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace vornik::atomic_file
