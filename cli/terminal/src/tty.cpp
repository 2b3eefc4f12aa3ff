#include "tty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "terminal/terminal.hpp"

namespace vornik::terminal {

namespace {

// Plain globals so the signal path can reach them without locks or allocation.
volatile std::sig_atomic_t g_raw_active = 0;
int g_fd = -1;
struct termios g_saved {};

constexpr char RESTORE_SEQUENCE[] = "\x1b[?2004l\x1b[0m\x1b[?25h";

constexpr int RESTORE_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

extern "C" void restore_and_reraise(int sig) {
  restore_terminal();
  // SA_RESETHAND put the default action back; deliver the signal again to take it.
  raise(sig);
}

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { restore_terminal(); });
    for (int sig : RESTORE_SIGNALS) {
      struct sigaction current {};
      if (sigaction(sig, nullptr, &current) != 0) continue;
      // Someone else (the program's own handler, a sanitizer) owns this signal: leave it be.
      if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = restore_and_reraise;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND | SA_NODEFER;
      sigaction(sig, &action, nullptr);
    }
  });
}

}  // namespace

void restore_terminal() noexcept {
  if (!g_raw_active) return;
  g_raw_active = 0;
  tcsetattr(g_fd, TCSANOW, &g_saved);
  ssize_t ignored = ::write(g_fd, RESTORE_SEQUENCE, sizeof RESTORE_SEQUENCE - 1);
  (void)ignored;
}

namespace tty {

bool enter_raw(int fd) {
  if (g_raw_active) return true;
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) return false;
  install_hooks();
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved = saved;
  g_fd = fd;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
  g_raw_active = 1;
  write_all(fd, "\x1b[?2004h");
  return true;
}

void leave_raw() noexcept { restore_terminal(); }

void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void size(int fd, int& columns, int& rows) noexcept {
  struct winsize ws {};
  columns = 80;
  rows = 24;
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) columns = ws.ws_col;
    if (ws.ws_row > 0) rows = ws.ws_row;
  }
}

}  // namespace tty
}  // namespace vornik::terminal
