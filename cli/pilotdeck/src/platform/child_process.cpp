#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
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

void append_capped(std::string& buffer, const char* data, std::size_t n, std::size_t limit, bool& truncated) {
  buffer.append(data, n);
  if (buffer.size() > 2 * limit) {
    buffer.erase(0, buffer.size() - limit);
    truncated = true;
  }
}

// The process groups of the children running now in groups of their own, for a program
// that ends before it could wait for them. Lock-free: a signal handler reads it.
constexpr std::size_t MAX_CHILD_GROUPS = 8;
std::atomic<pid_t> child_groups[MAX_CHILD_GROUPS];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void add_group(pid_t pid) {
  for (auto& slot : child_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Before the leader is reaped: after that its group id may pass to another process.
void remove_group(pid_t pid) {
  for (auto& slot : child_groups) {
    pid_t held = pid;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// Signals that end the program. While a child runs in a group of its own, a handler ends
// that group first, then lets the signal do what it did before.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t ENDING_COUNT = sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0];
struct sigaction ending_previous[ENDING_COUNT];
bool ending_installed[ENDING_COUNT];
std::mutex ending_mutex;
int ending_users = 0;

extern "C" void end_groups_then_reraise(int sig) {
  end_child_groups();
  for (std::size_t i = 0; i < ENDING_COUNT; ++i)
    if (ENDING_SIGNALS[i] == sig) ::sigaction(sig, &ending_previous[i], nullptr);
  // Delivered again as soon as this handler returns, to the handling it had before.
  ::raise(sig);
}

// While it lives, the ending signals end the child groups first.
class EndsWithProgram {
 public:
  EndsWithProgram() {
    std::lock_guard lock(ending_mutex);
    if (ending_users++ > 0) return;
    for (std::size_t i = 0; i < ENDING_COUNT; ++i) {
      ending_installed[i] = false;
      if (::sigaction(ENDING_SIGNALS[i], nullptr, &ending_previous[i]) != 0) continue;
      // A signal the program ignores (a run under nohup) does not end it.
      if (!(ending_previous[i].sa_flags & SA_SIGINFO) && ending_previous[i].sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = end_groups_then_reraise;
      sigemptyset(&action.sa_mask);
      ending_installed[i] = ::sigaction(ENDING_SIGNALS[i], &action, nullptr) == 0;
    }
  }
  ~EndsWithProgram() {
    std::lock_guard lock(ending_mutex);
    if (--ending_users > 0) return;
    for (std::size_t i = 0; i < ENDING_COUNT; ++i)
      if (ending_installed[i]) ::sigaction(ENDING_SIGNALS[i], &ending_previous[i], nullptr);
  }
  EndsWithProgram(const EndsWithProgram&) = delete;
  EndsWithProgram& operator=(const EndsWithProgram&) = delete;
};

void reap(pid_t pid, bool group, int& status) {
  if (group) remove_group(pid);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid, bool group, int& status) {
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid, group, status);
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

// What the child needs between its fork and its exec, made before the fork.
struct ChildStart {
  char* const* argv;
  const char* folder;  // null: the current one
  int out_fd, err_fd;
  int exec_error_fd;   // a failed start writes its errno here
  bool own_group;
  pid_t parent;
};

// Default handling for what the program catches (its handlers mean nothing in a child) and for
// Ctrl+C and a closed pipe even when the program ignores them.
void default_signal_handling() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
    const bool defaulted = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (defaulted || (ignored && sig != SIGINT && sig != SIGPIPE)) continue;
    ::sigaction(sig, &defaults, nullptr);
  }
}

// Tells the group's keeper that the program is gone.
constexpr int PROGRAM_GONE_SIGNAL = SIGUSR1;

extern "C" void end_own_group(int) { ::kill(0, SIGKILL); }

// A kill -9 of the program runs none of its code, and the parent-death signal reaches one
// process only: what the installer starts itself would go on. So the group's leader stays
// behind as its keeper: it runs the child, passes on how it ended, and when the program dies
// it ends the whole group. Returns in the child only.
void keep_group(const ChildStart& start) {
  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    [[maybe_unused]] ssize_t n = ::write(start.exec_error_fd, &error, sizeof error);
    ::_exit(127);
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    return;
  }
  default_signal_handling();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = end_own_group;
  ::sigaction(PROGRAM_GONE_SIGNAL, &action, nullptr);
  // A polite request to the group is the child's to answer; the keeper waits for its end.
  action.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) ::sigaction(sig, &action, nullptr);
  ::prctl(PR_SET_PDEATHSIG, PROGRAM_GONE_SIGNAL);
  // Nothing of the program's stays open here: its pipes and sockets end when it closes them.
  ::close_range(3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::getppid() != start.parent) end_own_group(0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) ::_exit(127);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    action.sa_handler = SIG_DFL;
    ::sigaction(WTERMSIG(status), &action, nullptr);
    ::kill(keeper, WTERMSIG(status));
  }
  ::_exit(127);
}

// In the child, between fork and exec: only calls that are safe after a fork of a threaded
// process (no allocation, no locks).
[[noreturn]] void exec_child(const ChildStart& start) {
  auto fail = [&start](int error) {
    [[maybe_unused]] ssize_t n = ::write(start.exec_error_fd, &error, sizeof error);
    ::_exit(127);
  };
  if (start.own_group) ::setpgid(0, 0);
  // A child whose parent is gone ends too. The parent may have died before this took
  // effect: then it has a new one.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start.parent) ::_exit(127);
  if (start.own_group) keep_group(start);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail(errno);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(start.out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(start.err_fd, STDERR_FILENO) < 0)
    fail(errno);
  if (start.folder && ::chdir(start.folder) != 0) fail(errno);
  default_signal_handling();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(start.argv[0], start.argv, environ);
  fail(errno);
  ::_exit(127);
}

StopSignal* volatile interrupt_signal = nullptr;

extern "C" void on_interrupt_write(int) {
  const int saved = errno;
  if (StopSignal* signal = interrupt_signal) signal->trigger();
  errno = saved;
}

}  // namespace

void end_child_groups() noexcept {
  for (auto& slot : child_groups)
    if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
}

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
  // Everything the child needs is made before the fork: after it, in the child, only calls
  // that are safe in a copy of a threaded process.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Pipe exec_pipe;  // carries the errno of a failed start; closes by itself on exec
  if (!exec_pipe.open()) {
    result.start_error = errno;
    return result;
  }
  ChildStart start{args.data(),
                   options.folder.empty() ? nullptr : options.folder.c_str(),
                   out_pipe.write.fd,
                   err_pipe.write.fd,
                   exec_pipe.write.fd,
                   options.own_process_group,
                   ::getpid()};
  std::optional<EndsWithProgram> ends_with_program;
  if (options.own_process_group) ends_with_program.emplace();

  // No handler of the program may run in the child before its exec.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(start);
  const int fork_error = errno;
  if (pid > 0 && options.own_process_group) {
    ::setpgid(pid, pid);  // also here, so the group exists whoever runs first
    add_group(pid);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  out_pipe.write.reset();
  err_pipe.write.reset();
  exec_pipe.write.reset();
  if (pid < 0) {
    result.start_error = fork_error;
    return result;
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe.read.fd, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    reap(pid, options.own_process_group, status);
    result.start_error = exec_error;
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
    siginfo_t info{};
    const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) {
      reap(pid, options.own_process_group, status);
      result.exited = WIFEXITED(status);
      result.exit_status = result.exited ? WEXITSTATUS(status) : 0;
      return result;
    }
    if (w < 0 && errno != EINTR) {
      if (options.own_process_group) remove_group(pid);
      return result;
    }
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
  if (pressed_.fd() < 0) return;
  interrupt_signal = &pressed_;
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
  interrupt_signal = nullptr;
}

bool InterruptPipe::pressed() const { return readable(pressed_.fd()); }

StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StopSignal::~StopSignal() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void StopSignal::trigger() noexcept {
  if (write_fd_ < 0) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(write_fd_, &byte, 1);
}

}  // namespace vornik::pilotdeck
