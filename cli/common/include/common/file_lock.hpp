// An exclusive lock between processes on a lock file beside a shared file, with a bounded
// wait: a holder that is stuck (stopped in a debugger, a frozen terminal) must not hold the
// other runs for ever.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vornik::file_lock {

// How long a wait lasts. A holder that keeps changing the watched file is working; once the
// file has not changed for `stall`, or after `limit` in any case, the wait is given up.
struct Patience {
  std::chrono::milliseconds stall;
  std::chrono::milliseconds limit;
};

// The wait was given up: another process still holds the lock.
class Busy : public std::runtime_error {
 public:
  Busy(std::string lock_path, std::chrono::seconds unchanged)
      : std::runtime_error("lock file '" + lock_path + "' is held by another process"),
        lock_path_(std::move(lock_path)),
        unchanged_(unchanged) {}
  const std::string& lock_path() const noexcept { return lock_path_; }
  // How long the watched file had not changed when the wait was given up.
  std::chrono::seconds unchanged() const noexcept { return unchanged_; }

 private:
  std::string lock_path_;
  std::chrono::seconds unchanged_;
};

// An exclusive flock on `lock_path` (created 0600, never through a link), held for the
// object's lifetime. Throws Busy when the wait was given up, std::system_error (with the
// errno) when the lock file cannot be opened or locked at all.
class Exclusive {
 public:
  Exclusive(const std::filesystem::path& lock_path, const std::filesystem::path& watched, Patience patience)
      : fd_(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lock_path.string());
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point changed_at = start;
    Stamp seen = stamp_of(watched);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno == EINTR) continue;
      const int err = errno;
      if (err != EWOULDBLOCK) {
        release();
        throw std::system_error(err, std::generic_category(), "lock " + lock_path.string());
      }
      const Clock::time_point now = Clock::now();
      if (const Stamp current = stamp_of(watched); current != seen) {
        seen = current;
        changed_at = now;
      }
      if (now - changed_at >= patience.stall || now - start >= patience.limit) {
        release();
        throw Busy(lock_path.string(), std::chrono::duration_cast<std::chrono::seconds>(now - changed_at));
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  Exclusive(Exclusive&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  ~Exclusive() { release(); }

 private:
  // What tells one version of the watched file from the next: each change replaces it.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long mtime_sec = 0;
    long mtime_nsec = 0;
    bool operator==(const Stamp&) const = default;
  };

  static Stamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  void release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
};

}  // namespace vornik::file_lock
