// Processes a test starts: the fixture services (which print their port as the first line of
// their output) and the program under test, with pipes and files or on a pseudo terminal.
// Killed and reaped when dropped, and every wait is bounded, so a broken child fails the test
// instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vornik::test_support {

// The size of a pseudo terminal.
struct Terminal {
  int columns = 80;
  int rows = 24;
};

// What to start and where its standard streams go.
// (Every member has an initializer, so that designated initializers may leave any out.)
struct Launch {
  std::vector<std::string> argv{};                     // argv[0] is a path: no PATH search
  std::string name{};                                  // for error texts; argv[0] when empty
  std::optional<std::vector<std::string>> env{};       // "NAME=value" items; absent: this process's
  std::filesystem::path cwd{};                         // empty: this process's working folder
  bool stdin_pipe = false;                             // else /dev/null; closing it tells a fixture to stop
  std::optional<std::filesystem::path> stdout_file{};  // absent: a pipe, read with read_line()
  std::optional<std::filesystem::path> stderr_file{};  // absent: this process's standard error
  // A new pseudo terminal as the child's controlling terminal (in a session of its own) and as
  // all three of its standard streams; the three stream options above must then stay unset.
  std::optional<Terminal> terminal{};
};

// Whether `pid` ends (is gone, or a zombie no one has reaped yet) within `limit`; for a
// process that is not a child of this one.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char line[512] = {};
    if (stat) {
      [[maybe_unused]] const std::size_t n = std::fread(line, 1, sizeof line - 1, stat);
      std::fclose(stat);
    }
    const char* close = std::strrchr(line, ')');
    if (close && close[1] == ' ' && close[2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The process id a program wrote to `file`, once it is there (0 when it is not within `limit`).
inline pid_t read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (FILE* in = std::fopen(file.c_str(), "r")) {
      long pid = 0;
      const int got = std::fscanf(in, "%ld", &pid);
      std::fclose(in);
      if (got == 1 && pid > 0) return static_cast<pid_t>(pid);
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The wait status of `pid` as waitpid gives it, or absent when it ran past `limit`: then it is
// killed and reaped. `meanwhile`, when given, runs between the checks instead of a pause (a
// child blocked on writing to a full terminal needs its output read to end).
inline std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds limit,
                                      const std::function<void()>& meanwhile = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    if (meanwhile)
      meanwhile();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The exit status of `pid` (128 + the signal when one ended it), or absent when it ran past
// `limit`: then it is killed and reaped. `meanwhile` as for wait_status().
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit,
                                    const std::function<void()>& meanwhile = {}) {
  const std::optional<int> status = wait_status(pid, limit, meanwhile);
  if (!status) return std::nullopt;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Runs `body` in a forked copy of this process, which ends with the status `body` returns.
// An exception in `body` ends it with 125: the copy never returns into the test runner.
inline pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

inline std::optional<int> exit_status_in_fork(const std::function<int()>& body,
                                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return wait_exit(fork_child(body), limit);
}

class TestProcess {
 public:
  TestProcess() = default;
  explicit TestProcess(Launch launch) { start(std::move(launch)); }
  ~TestProcess() {
    try {
      stop();
    } catch (...) {  // a destructor must not throw; the child is gone either way
    }
    close_fd(out_fd_);
    close_fd(master_fd_);
    close_fd(slave_fd_);
  }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  void start(Launch launch) {
    if (pid_ > 0) throw std::logic_error("the process is already started");
    name_ = launch.name.empty() ? launch.argv.at(0) : launch.name;
    if (launch.terminal && (launch.stdin_pipe || launch.stdout_file || launch.stderr_file))
      throw std::logic_error(name_ + ": a terminal takes all three standard streams");
    close_fd(stdin_fd_);  // what an earlier run left
    close_fd(out_fd_);
    close_fd(master_fd_);
    close_fd(slave_fd_);
    pending_.clear();
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    std::string slave_name;
    if (launch.terminal) {
      slave_name = open_terminal(*launch.terminal);
    } else {
      if (launch.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      if (!launch.stdout_file && ::pipe2(out, O_CLOEXEC) != 0) {
        close_fd(in[0]);
        close_fd(in[1]);
        throw std::runtime_error("pipe failed");
      }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (launch.terminal) {
      // Opened by a session leader that has no controlling terminal, it becomes that terminal.
      flags |= POSIX_SPAWN_SETSID;
      posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
      posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
      if (launch.stdin_pipe)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      if (launch.stdout_file)
        posix_spawn_file_actions_addopen(&actions, 1, launch.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      else
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      if (launch.stderr_file)
        posix_spawn_file_actions_addopen(&actions, 2, launch.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    // The child starts with no signal blocked and SIGINT and SIGPIPE as a shell would give them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, flags);
    const int rc = ::posix_spawn(&pid_, launch.argv[0].c_str(), &actions, &attr, pointers(launch.argv).data(),
                                 launch.env ? pointers(*launch.env).data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(in[0]);
    close_fd(out[1]);
    stdin_fd_ = in[1];
    out_fd_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      close_fd(stdin_fd_);
      close_fd(out_fd_);
      close_fd(master_fd_);
      close_fd(slave_fd_);
      throw std::runtime_error("cannot start " + name_ + ": " + std::strerror(rc));
    }
  }

  // The next line of the piped standard output, or absent at its end; past `limit` (when
  // given) an error.
  std::optional<std::string> read_line(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (out_fd_ < 0) throw std::logic_error(name_ + ": standard output is not piped");
      int timeout = -1;
      if (limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(name_ + " wrote no whole line in time");
        timeout = static_cast<int>(left.count());
      }
      pollfd p{out_fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      if (ready <= 0) continue;
      // Raw reads: a FILE stream would be disturbed by fflush(nullptr) in gtest's output capture.
      char buf[65536];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The first line of a fixture's output: the port it listens on.
  std::string read_port(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<std::string> line = read_line(limit);
    if (!line || line->empty()) throw std::runtime_error(name_ + " printed no port");
    return *line;
  }

  // Writes to the standard input pipe (Launch::stdin_pipe); false when it could not.
  bool write_stdin(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(stdin_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_stdin() { close_fd(stdin_fd_); }

  bool running() const { return pid_ > 0; }

  // The terminal side a test reads and writes (-1 without a terminal).
  int terminal() const { return master_fd_; }
  // The child's side, kept open here so that its mode can still be read once the child is gone.
  int terminal_slave() const { return slave_fd_; }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // What the ended child wrote to its terminal that was not read yet. A pty can pass on the
  // last bytes (what a signal handler writes on the way out, say) after the writer is reaped;
  // a mark written on the child's side now arrives behind them, so once it is read, so are they.
  std::string read_terminal_rest(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ > 0) throw std::logic_error(name_ + " still runs; its terminal has no end yet");
    constexpr std::string_view MARK = "<end of the child's output>";
    if (::write(slave_fd_, MARK.data(), MARK.size()) != static_cast<ssize_t>(MARK.size()))
      throw std::runtime_error(name_ + ": cannot write to its terminal");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string rest;
    while (rest.find(MARK) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
        throw std::runtime_error(name_ + ": what it wrote last never arrived");
      char buf[4096];
      const ssize_t n = ::read(master_fd_, buf, sizeof buf);
      if (n > 0) rest.append(buf, static_cast<std::size_t>(n));
    }
    return rest.erase(rest.find(MARK), MARK.size());
  }

  // The exit status (128 + the signal for a signal), or absent when it ran past `limit` (then
  // it is killed). `meanwhile` as for wait_status().
  std::optional<int> wait(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = {}) {
    if (pid_ <= 0) throw std::logic_error("no running process to wait for");
    const pid_t pid = std::exchange(pid_, -1);
    return wait_exit(pid, limit, meanwhile);
  }

  // As wait(), with the status as waitpid gives it.
  std::optional<int> wait_status(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = {}) {
    if (pid_ <= 0) throw std::logic_error("no running process to wait for");
    const pid_t pid = std::exchange(pid_, -1);
    return test_support::wait_status(pid, limit, meanwhile);
  }

  // Kills and reaps the process; its piped output can still be read to its end.
  void stop() {
    close_stdin();
    if (pid_ > 0) wait_exit(std::exchange(pid_, -1), std::chrono::milliseconds(0));
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Opens a pseudo terminal of `size` (both sides close-on-exec, neither this process's
  // controlling terminal) and returns the path of its child's side.
  std::string open_terminal(const Terminal& size) {
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_fd_ < 0 || ::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
        ::ptsname_r(master_fd_, name, sizeof name) != 0 ||
        (slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      const int error = errno;
      close_fd(master_fd_);
      throw std::runtime_error("cannot open a pseudo terminal: " + std::string(std::strerror(error)));
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(size.columns);
    ws.ws_row = static_cast<unsigned short>(size.rows);
    if (::ioctl(slave_fd_, TIOCSWINSZ, &ws) != 0) {
      close_fd(master_fd_);
      close_fd(slave_fd_);
      throw std::runtime_error("cannot size the pseudo terminal");
    }
    return name;
  }

  std::string name_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string pending_;
};

}  // namespace vornik::test_support
