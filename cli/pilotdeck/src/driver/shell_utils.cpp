/*
 * Holds the shell's small helpers: whether and how to show the banner, the current git branch of a
 * folder, and a title taken from a topic message's JSON. The branch comes from spawning `git
 * rev-parse --abbrev-ref HEAD` in the folder and reading its output through a pipe. One deadline
 * covers both the reading and the wait for exit, and any failure yields "-". Titles are looked for
 * under fixed keys, first in the message and then in its payload object.
 */
#include "driver/shell_utils.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "config/run_modes.hpp"
#include "renderer/renderer.hpp"
#include "shell/shell_text.hpp"

extern char** environ;

namespace vornik::pilotdeck {

bool should_render_shell_banner(const ParsedArgs& args, bool non_interactive) {
  if (non_interactive) return false;
  return !is_one_shot_query(args);
}

void render_shell_banner(renderer::StreamRenderer& renderer, const ShellBanner& banner) {
  if (!banner.show_banner) return;
  renderer.render_banner(banner.endpoint, banner.user_id, banner.thread_id, banner.language,
                         banner.hide_session_details);
}

namespace {

// Closes the descriptor on every return path; setting fd to -1 keeps it from being closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs git and returns its exit status and standard output; absent when it could not be
// started or did not end in time (then it is killed).
std::optional<std::pair<int, std::string>> run_git(const std::string& folder, double time_limit_seconds) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child; only the dup2 onto stdout below reaches it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Git gets no stdin to wait on and its error text is discarded, so only the branch arrives on
  // the pipe.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  // The child starts with default signal handling and nothing blocked, whatever the loop thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{"git", "rev-parse", "--abbrev-ref", "HEAD"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(write_end.fd);
  write_end.fd = -1;
  if (rc != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(time_limit_seconds));
  std::string out;
  bool timed_out = false;
  for (;;) {
    // This is truncated to whole milliseconds, so under 1 ms left counts as timed out; a poll that
    // returns 0 goes back round to this check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = ::read(read_end.fd, buf, sizeof buf);
    // A read error keeps what was read so far and goes on to wait for the exit status.
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > (1u << 20)) {  // no branch name is this long
      timed_out = true;
      break;
    }
  }

  int status = 0;
  // A killed child is still reaped, so no zombie stays behind.
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // Output ended; give the child the rest of the time to exit.
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    ::usleep(2000);
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return std::make_pair(WEXITSTATUS(status), std::move(out));
}

}  // namespace

std::string detect_git_branch(const std::string& folder, double time_limit_seconds) {
  auto result = run_git(folder, time_limit_seconds);
  // Not started, timed out, a non-zero exit and empty output all give "-"; trimming drops git's
  // trailing newline.
  if (!result || result->first != 0) return "-";
  std::string branch = shell_text::trim(result->second);
  return branch.empty() ? "-" : branch;
}

namespace {

std::string title_from(const nlohmann::ordered_json& object) {
  // Key order sets priority: the first key with non-blank trimmed text wins, e.g. {"message": " ",
  // "topic": "x"} gives "x".
  static constexpr const char* keys[] = {"message", "topic", "title", "name"};
  for (const char* key : keys) {
    std::string text = shell_text::trim(shell_text::member_text(object, key));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

std::string extract_topic_message_title(const nlohmann::ordered_json& message) {
  std::string title = title_from(message);
  if (!title.empty()) return title;
  // The payload is read only when the message's own keys give nothing, and only if the payload is
  // an object.
  if (message.is_object()) {
    auto it = message.find("payload");
    if (it != message.end() && it->is_object()) return title_from(*it);
  }
  return {};
}

}  // namespace vornik::pilotdeck
