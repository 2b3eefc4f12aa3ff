#include "runtime/self_upgrade.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <common/ascii.hpp>

#include "config/constants.hpp"

#ifndef VORNIK_INSTALLER_PREFIX
#define VORNIK_INSTALLER_PREFIX "python3 -m pip install"
#endif

extern char** environ;

namespace vornik::pilotdeck {

namespace {

constexpr std::string_view INSTALL_FAILED = "package installation failed";
// Captured output beyond this keeps only its tail, where installers put the error.
constexpr std::size_t MAX_CAPTURE = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

void append_capped(std::string& buffer, const char* data, std::size_t n) {
  buffer.append(data, n);
  if (buffer.size() > 2 * MAX_CAPTURE) buffer.erase(0, buffer.size() - MAX_CAPTURE);
}

struct ChildResult {
  bool timed_out = false;
  int status = 0;
  std::string out, err;
};

ChildResult run_child(const std::vector<std::string>& argv, double time_limit_seconds) {
  Pipe out_pipe, err_pipe;
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_pipe.write.fd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err_pipe.write.fd, 2);
  // Its own process group, so a time-out can end the installer and everything it started.
  SpawnAttr sa;
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa.actions, &sa.attr, args.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start the package installer " + argv[0]);
  out_pipe.write.reset();
  err_pipe.write.reset();

  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::duration<double>(time_limit_seconds > 0 ? time_limit_seconds : 0.0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  ChildResult result;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
  };

  char buf[8192];
  while (out_pipe.read.fd >= 0 || err_pipe.read.fd >= 0) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_pipe.read.fd, POLLIN, 0}, {err_pipe.read.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, remaining_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    Fd* owners[2] = {&out_pipe.read, &err_pipe.read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        append_capped(*sinks[i], buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }

  // Both outputs closed (or time ran out): wait for the exit within the same limit.
  while (!result.timed_out) {
    pid_t w = ::waitpid(pid, &result.status, WNOHANG);
    if (w == pid) return result;
    if (w < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);  // the installer and anything it started
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

std::vector<std::string> build_self_upgrade_command(std::string_view wheel_server_url) {
  std::vector<std::string> cmd = split_words(VORNIK_INSTALLER_PREFIX);
  for (const char* word : {"--upgrade", "--no-cache-dir", "--no-index", "--find-links"}) cmd.emplace_back(word);
  cmd.emplace_back(wheel_server_url);
  cmd.emplace_back(PACKAGE_NAME);
  return cmd;
}

void self_upgrade(std::string_view wheel_server_url, console::Console& console, double time_limit_seconds) {
  std::vector<std::string> command = build_self_upgrade_command(wheel_server_url);
  console.print("[cyan]Upgrading " + std::string(PACKAGE_NAME) + " from[/cyan] [bold]" +
                console::escape_markup(wheel_server_url) + "[/bold]");
  ChildResult result = run_child(command, time_limit_seconds);
  if (result.timed_out) {
    throw std::runtime_error("package installation timed out after " +
                             std::to_string(static_cast<long long>(time_limit_seconds)) + " seconds");
  }
  bool ok = WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
  if (!ok) {
    std::string detail = ascii::trim(result.err);
    if (detail.empty()) detail = ascii::trim(result.out);
    if (detail.empty()) detail = INSTALL_FAILED;
    throw std::runtime_error(detail);
  }
  console.print("[bold green]Upgrade complete.[/bold green]");
  console.print("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace vornik::pilotdeck
