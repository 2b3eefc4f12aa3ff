#include <common/posix_io.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace posix_io = vornik::posix_io;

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

}  // namespace
