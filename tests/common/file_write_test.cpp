#include <common/atomic_file.hpp>
#include <common/posix_io.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace atomic_file = vornik::atomic_file;
namespace fs = std::filesystem;
namespace posix_io = vornik::posix_io;
using vornik::test_support::TempDir;

// Both ends of a pipe, closed when dropped.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
};

// A handler for SIGUSR1 that does not restart system calls, so that the signal interrupts a
// blocked write or cuts it short; the old handler is put back when dropped.
struct InterruptingSignal {
  struct sigaction old {};
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old, nullptr); }
};

// Fills the pipe to the brim, so that the next blocking write waits before it moves a byte.
std::size_t fill(const Pipe& pipe) {
  const int flags = ::fcntl(pipe.write_end, F_GETFL);
  ::fcntl(pipe.write_end, F_SETFL, flags | O_NONBLOCK);
  std::size_t filled = 0;
  const std::string chunk(4096, 'p');
  for (ssize_t n; (n = ::write(pipe.write_end, chunk.data(), chunk.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(pipe.write_end, F_SETFL, flags);
  return filled;
}

TEST(WriteAll, EveryByteArrivesInOrderThoughSignalsInterruptTheWritesOrCutThemShort) {
  Pipe pipe;
  InterruptingSignal signal;
  const std::size_t filled = fill(pipe);
  // Far more than a pipe holds, so the writer waits again and again while the reader drains
  // the pipe in small pieces, signalling the writer before each read.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    // While the pipe is full the first write has moved nothing: these signals make it fail
    // with EINTR.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::pthread_kill(writer, SIGUSR1);
    }
    char buf[4096];
    for (;;) {
      ::pthread_kill(writer, SIGUSR1);
      const ssize_t n = ::read(pipe.read_end, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const bool ok = posix_io::write_all(pipe.write_end, data);
  const int err = errno;
  ::close(pipe.write_end);  // the reader sees the end
  pipe.write_end = -1;
  reader.join();
  ASSERT_TRUE(ok) << std::strerror(err);
  ASSERT_EQ(got.size(), filled + data.size());
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'p'));
  EXPECT_TRUE(got.compare(filled, std::string::npos, data) == 0) << "the bytes arrived out of order";
}

TEST(WriteAll, AFailureIsReportedWithItsErrno) {
  Pipe pipe;
  errno = 0;
  EXPECT_FALSE(posix_io::write_all(pipe.read_end, "x"));
  EXPECT_EQ(errno, EBADF);
}

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void make_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Nothing but the named entries in the folder: no temporary file is left behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicReplace, WritesTheContentWithTheModeAskedForOrTheOneTheFileHad) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;
    std::optional<mode_t> asked;
    mode_t expected;
  };
  const Case cases[] = {
      {"new file", std::nullopt, std::nullopt, 0600},
      {"existing file keeps its mode", 0640, std::nullopt, 0640},
      {"mode asked for wins", 0644, 0600, 0600},
      {"mode asked for on a new file", std::nullopt, 0640, 0640},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "store.json";
    if (c.existing) make_file(file, "old content, longer than the new", *c.existing);
    atomic_file::replace(file, std::string("new\0content", 11), {.mode = c.asked});
    EXPECT_EQ(content(file), std::string("new\0content", 11)) << c.what;
    EXPECT_EQ(mode_of(file), c.expected) << c.what;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"store.json"}) << c.what;
  }
}

TEST(AtomicReplace, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path() / "store.json";
  make_file(file, "old", 0600);

  // The step before the rename refuses.
  EXPECT_THROW(atomic_file::replace(file, "new", {.before_rename = [] { throw std::runtime_error("no"); }}),
               std::runtime_error);
  EXPECT_EQ(content(file), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"store.json"});

  // The rename fails: a folder stands where the file goes.
  const fs::path occupied = dir.path() / "occupied";
  fs::create_directories(occupied / "inside");
  try {
    atomic_file::replace(occupied, "new");
    ADD_FAILURE() << "replaced a folder";
  } catch (const atomic_file::Error& e) {
    EXPECT_EQ(e.step(), atomic_file::Step::rename);
    EXPECT_NE(e.code().value(), 0);
  }
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"occupied", "store.json"}));

  // No temporary file can be made: the folder is missing.
  try {
    atomic_file::replace(dir.path() / "missing" / "store.json", "new");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const atomic_file::Error& e) {
    EXPECT_EQ(e.step(), atomic_file::Step::create);
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
