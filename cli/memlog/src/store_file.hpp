// File-system steps of the store: reading, the change lock and the atomic replacement.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vornik::memlog::detail {

// The file's bytes; absent when nothing exists at `path`. Throws StoreError when something
// exists but cannot be read (a folder, no permission, an I/O error).
std::optional<std::string> read_file(const std::filesystem::path& path);

// The file a symbolic link at `path` names, through every link of a chain; `path` itself
// when it is no link. A link whose target is missing names that target.
std::filesystem::path follow_links(const std::filesystem::path& path);

// Creates the folder holding `path` and its missing ancestors (mode 0700). Throws StoreError.
void make_parent_folders(const std::filesystem::path& path);

// A change waits for another holder of the lock while that holder keeps changing the file,
// but gives up once the file has not changed for LOCK_STALL, and after LOCK_LIMIT in any case.
inline constexpr std::chrono::seconds LOCK_STALL{3};
inline constexpr std::chrono::seconds LOCK_LIMIT{10};

// An exclusive flock on "<path>.lock", held for the object's lifetime. Throws StoreError,
// naming the lock file when the wait for it gave up.
class ChangeLock {
 public:
  explicit ChangeLock(const std::filesystem::path& path);
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  int fd_ = -1;
};

// Removes this store's temporary siblings older than a minute (left by killed writers), then
// writes `text` to a unique temporary sibling, fsyncs it, optionally renames the current
// file to a ".corrupt-<stamp>" sibling (returning that name in `set_aside_to`), renames the
// temporary file over `path` and fsyncs the folder. On failure the temporary file is
// removed and StoreError thrown; the current file is then unchanged.
void replace_file(const std::filesystem::path& path, const std::string& text, bool set_aside,
                  std::filesystem::path* set_aside_to);

}  // namespace vornik::memlog::detail
