#include "store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <common/atomic_file.hpp>

#include "memlog/memlog.hpp"

namespace vornik::memlog::detail {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw StoreError(what + " saved sessions file '" + path.string() + "': " + std::strerror(err));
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

constexpr std::chrono::seconds kStaleTempAge{60};

// What the user is told a path holds instead of a regular file.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link";
  return "something else";
}

[[noreturn]] void not_a_file(const fs::path& path, const fs::path& shown, mode_t mode) {
  std::string named = "'" + shown.string() + "'";
  if (shown != path) named += " (linked to '" + path.string() + "')";
  throw NotAFile("saved sessions file " + named + " is " + kind_of(mode) +
                 ", not a regular file: sessions are not saved");
}

}  // namespace

std::string oversize_text() { return "is larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB"; }

std::optional<std::string> read_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    // A socket cannot be opened at all (ENXIO).
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) not_a_file(path, path, st.st_mode);
    fail("cannot read", path, err);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    close_quietly(fd);
    fail("cannot read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close_quietly(fd);
    not_a_file(path, path, st.st_mode);
  }
  const auto oversized = [&] {
    close_quietly(fd);
    throw Oversized("saved sessions file '" + path.string() + "' " + oversize_text());
  };
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_BYTES) oversized();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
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
    // It may be growing while it is read.
    if (text.size() > MAX_FILE_BYTES) oversized();
  }
  close_quietly(fd);
  return text;
}

void check_replaceable(const fs::path& path, const fs::path& shown) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail("cannot inspect", path, errno);
  }
  if (!S_ISREG(st.st_mode)) not_a_file(path, shown, st.st_mode);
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

file_lock::Exclusive lock_store(const fs::path& path) {
  // A writer holds the lock for milliseconds and replaces the file: a holder that changes
  // nothing for a while is stuck (a run stopped in a debugger or a frozen terminal), and
  // waiting for it would hold this run's exit or the shell.
  try {
    return file_lock::Exclusive(path.string() + ".lock", path, {LOCK_STALL, LOCK_LIMIT});
  } catch (const file_lock::Busy& busy) {
    throw StoreError("cannot lock saved sessions file '" + path.string() + "': its lock file '" + busy.lock_path() +
                     "' is held by another process, which has not changed the file for " +
                     std::to_string(busy.unchanged().count()) + " s");
  } catch (const std::system_error& e) {
    fail("cannot lock", path, e.code().value());
  }
}

void replace_file(const fs::path& path, const std::string& text, bool set_aside,
                  fs::path* set_aside_to) {
  // The caller holds the change lock, so no live writer of this store is filling one of
  // them; the age spares a writer that does not take the lock.
  atomic_file::remove_temporaries(path, kStaleTempAge);
  // The permissions someone gave the existing file are kept; a new one stays 0600.
  atomic_file::Options options;
  fs::path aside;
  options.before_rename = [&] {
    // Another program may have put something else there meanwhile: only the store's own
    // file is ever replaced.
    check_replaceable(path, path);
    if (!set_aside) return;
    aside = corrupt_name(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) fail("cannot set aside the unreadable", path, errno);
  };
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
