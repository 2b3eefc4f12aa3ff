#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace vornik::pilotdeck {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void append_capped(std::string& buffer, const char* data, std::size_t n, std::size_t limit, bool& truncated) {
  buffer.append(data, n);
  if (buffer.size() > 2 * limit) {
    buffer.erase(0, buffer.size() - limit);
    truncated = true;
  }
}

void kill_and_reap(pid_t pid, bool group, int& status) {
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

constexpr auto STOP_GRACE = std::chrono::seconds(3);

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Asks the child (and its group) to end, gives it a short grace, then kills whatever is left.
// The leader is reaped last, so its group id cannot pass to another process meanwhile.
void stop_and_reap(pid_t pid, bool group, int& status) {
  if (group) ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + STOP_GRACE;
  siginfo_t info{};
  while (Clock::now() < until) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_and_reap(pid, group, status);
}

volatile sig_atomic_t interrupt_write_fd = -1;

extern "C" void on_interrupt_write(int) {
  const int saved = errno;
  if (interrupt_write_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(interrupt_write_fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  if (argv.empty()) {
    result.start_error = EINVAL;
    return result;
  }
  Pipe out_pipe, err_pipe;
  if (!out_pipe.open() || !err_pipe.open()) {
    result.start_error = errno;
    return result;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.fd, STDERR_FILENO);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.folder.c_str());

  // The child starts with default signal handling and nothing blocked, whatever this thread has.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;

  const auto limit = std::chrono::duration<double>(options.time_limit_seconds > 0 ? options.time_limit_seconds : 0.0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
  };

  char buf[8192];
  Fd* owners[2] = {&out_pipe.read, &err_pipe.read};
  std::string* sinks[2] = {&result.out, &result.err};
  int status = 0;
  while (out_pipe.read.fd >= 0 || err_pipe.read.fd >= 0) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3] = {{out_pipe.read.fd, POLLIN, 0}, {err_pipe.read.fd, POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, remaining_ms());
    if (n > 0 && options.stop_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      result.stopped = true;
      stop_and_reap(pid, options.own_process_group, status);
      return result;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        append_capped(*sinks[i], buf, static_cast<std::size_t>(got), options.capture_limit, result.truncated);
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }

  // Both outputs closed (or time ran out): wait for the exit within the same limit.
  while (!result.timed_out) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.exited = WIFEXITED(status);
      result.exit_status = result.exited ? WEXITSTATUS(status) : 0;
      return result;
    }
    if (w < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (readable(options.stop_fd)) {
      result.stopped = true;
      stop_and_reap(pid, options.own_process_group, status);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill_and_reap(pid, options.own_process_group, status);
  return result;
}

InterruptPipe::InterruptPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  interrupt_write_fd = write_fd_;
  struct sigaction action {};
  action.sa_handler = on_interrupt_write;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  // A run that ignores Ctrl+C (started in the background) keeps ignoring it.
  if (installed_ && previous_.sa_handler == SIG_IGN) {
    ::sigaction(SIGINT, &previous_, nullptr);
    installed_ = false;
  }
}

InterruptPipe::~InterruptPipe() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  interrupt_write_fd = -1;
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

bool InterruptPipe::pressed() const { return readable(read_fd_); }

}  // namespace vornik::pilotdeck
