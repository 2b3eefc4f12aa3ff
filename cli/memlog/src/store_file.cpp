#include "store_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include <common/atomic_file.hpp>

#include "memlog/memlog.hpp"

namespace vornik::memlog::detail {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw StoreError(what + " saved sessions file '" + path.string() + "': " + std::strerror(err));
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A free "<name>.corrupt-<UTC stamp>[-N]" beside the file; the change lock keeps vornik
// processes from racing for it.
fs::path corrupt_name(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path.string() + ".corrupt-" + stamp;
  fs::path candidate = base;
  struct stat st {};
  for (int n = 2; ::lstat(candidate.c_str(), &st) == 0; ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

constexpr std::size_t kTempSuffixChars = 6;  // what mkostemp puts in place of "XXXXXX"
constexpr std::time_t kStaleTempSeconds = 60;

// Removes the temporary siblings that writers killed before their rename left behind (each
// as large as the store). Only this store's own names, only regular files, and only those
// untouched for a minute: the caller holds the change lock, so no live writer of this store
// is filling one, and the age spares a writer that does not take the lock. Best effort.
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(atomic_file::TEMP_MARK);
  DIR* dir = ::opendir(folder_of(path).c_str());
  if (!dir) return;
  const std::time_t cutoff = std::time(nullptr) - kStaleTempSeconds;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() != prefix.size() + kTempSuffixChars || !name.starts_with(prefix)) continue;
    const std::string_view suffix = name.substr(prefix.size());
    const bool ours = std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    struct stat st {};
    if (!ours || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// What tells one version of the store file from the next: every change replaces it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    close_quietly(fd);
    fail("cannot read", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    close_quietly(fd);
    fail("cannot read", path, EISDIR);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_quietly(fd);
      fail("cannot read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close_quietly(fd);
  return text;
}

fs::path follow_links(const fs::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  fs::path file = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
    const fs::path target = fs::read_symlink(file, ec);
    if (ec) fail("cannot read the link of", path, ec.value());
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  fail("cannot follow the link of", path, ELOOP);
}

void make_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return;
  fs::path prefix;
  for (const auto& part : parent) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw StoreError("cannot create folder '" + prefix.string() + "' for the saved sessions file: " +
                     std::strerror(err == EEXIST ? ENOTDIR : err));
  }
}

ChangeLock::ChangeLock(const fs::path& path) {
  const fs::path lock_path = path.string() + ".lock";
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fail("cannot lock", path, errno);
  const auto give_up = [&](const std::string& why) {
    close_quietly(fd_);
    fd_ = -1;
    throw StoreError("cannot lock saved sessions file '" + path.string() + "': " + why);
  };
  // A writer holds the lock for milliseconds and replaces the file: a holder that changes
  // nothing for a while is stuck (a run stopped in a debugger or a frozen terminal), and
  // waiting for it would hold this run's exit or the shell.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point changed_at = start;
  FileStamp seen = stamp_of(path);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) give_up(std::strerror(errno));
    const Clock::time_point now = Clock::now();
    if (const FileStamp current = stamp_of(path); current != seen) {
      seen = current;
      changed_at = now;
    }
    if (now - changed_at >= LOCK_STALL || now - start >= LOCK_LIMIT) {
      give_up("its lock file '" + lock_path.string() + "' is held by another process, which has not changed the file for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - changed_at).count()) + " s");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

ChangeLock::~ChangeLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

void replace_file(const fs::path& path, const std::string& text, bool set_aside,
                  fs::path* set_aside_to) {
  remove_stale_temporaries(path);
  // The permissions someone gave the existing file are kept; a new one stays 0600.
  atomic_file::Options options;
  fs::path aside;
  if (set_aside) {
    options.before_rename = [&] {
      aside = corrupt_name(path);
      if (::rename(path.c_str(), aside.c_str()) != 0) fail("cannot set aside the unreadable", path, errno);
    };
  }
  try {
    atomic_file::replace(path, text, options);
  } catch (const atomic_file::Error& e) {
    if (e.step() != atomic_file::Step::rename) fail("cannot write", path, e.code().value());
    if (set_aside) ::rename(aside.c_str(), path.c_str());
    fail("cannot replace", path, e.code().value());
  }
  if (set_aside && set_aside_to) *set_aside_to = aside;
}

}  // namespace vornik::memlog::detail
