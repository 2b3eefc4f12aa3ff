// File-system steps of the store: reading, the change lock and the atomic replacement.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <common/file_lock.hpp>

#include "memlog/memlog.hpp"

namespace vornik::memlog::detail {

// Something that is not a regular file is at the store's path (a device, a FIFO, a folder):
// the store neither reads it nor replaces it.
class NotAFile : public StoreError {
 public:
  using StoreError::StoreError;
};

// The file is larger than MAX_FILE_BYTES: it is not read.
class Oversized : public StoreError {
 public:
  using StoreError::StoreError;
};

// "is larger than 8 MiB", for the texts that name the file.
std::string oversize_text();

// The file's bytes; absent when nothing exists at `path`. Opening never waits (a FIFO), and
// only a regular file is read. Throws NotAFile, Oversized, or StoreError when the file
// cannot be read (no permission, an I/O error).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Throws NotAFile unless `path` is missing or a regular file. `shown` is the path the user
// chose, named in the error when it differs (a link to `path`).
void check_replaceable(const std::filesystem::path& path, const std::filesystem::path& shown);

// The file a symbolic link at `path` names, through every link of a chain; `path` itself
// when it is no link. A link whose target is missing names that target.
std::filesystem::path follow_links(const std::filesystem::path& path);

// Creates the folder holding `path` and its missing ancestors (mode 0700). Throws StoreError.
void make_parent_folders(const std::filesystem::path& path);

// A change waits for another holder of the lock while that holder keeps changing the file,
// but gives up once the file has not changed for LOCK_STALL, and after LOCK_LIMIT in any case.
inline constexpr std::chrono::seconds LOCK_STALL{3};
inline constexpr std::chrono::seconds LOCK_LIMIT{10};

// An exclusive flock on "<path>.lock", held until the result is dropped. Throws StoreError,
// naming the lock file when the wait for it gave up.
file_lock::Exclusive lock_store(const std::filesystem::path& path);

// Removes this store's temporary siblings older than a minute (left by killed writers), then
// writes `text` to a unique temporary sibling, fsyncs it, optionally renames the current
// file to a ".corrupt-<stamp>" sibling (returning that name in `set_aside_to`), renames the
// temporary file over `path` (only while that is still missing or a regular file: NotAFile
// otherwise) and fsyncs the folder. On failure the temporary file is removed and StoreError
// thrown; the current file is then unchanged.
void replace_file(const std::filesystem::path& path, const std::string& text, bool set_aside,
                  std::filesystem::path* set_aside_to);

}  // namespace vornik::memlog::detail
