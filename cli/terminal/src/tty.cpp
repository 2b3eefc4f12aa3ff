#include "tty.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vornik::terminal {

namespace {

// Plain globals so the signal path can reach them without locks or allocation.
volatile std::sig_atomic_t g_mode = static_cast<int>(tty::Mode::original);
int g_fd = -1;
struct termios g_saved {};

// Two buffers, so the signal path always reads a whole one while the loop writes the other.
constexpr std::size_t ERASE_CAPACITY = 4096;
char g_erase[2][ERASE_CAPACITY];
volatile std::sig_atomic_t g_erase_length[2] = {0, 0};
volatile std::sig_atomic_t g_erase_current = 0;
volatile std::sig_atomic_t g_line_open = 0;

constexpr char RESTORE_SEQUENCE[] = "\x1b[?2004l\x1b[0m\x1b[?7h\x1b[?25h";

constexpr int RESTORE_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

extern "C" void restore_and_reraise(int sig) {
  // What the shell prints about the signal ("Terminated") must not join a line of output.
  if (g_line_open && g_mode != static_cast<int>(tty::Mode::original)) tty::write_all(g_fd, "\r\n");
  tty::restore();
  // SA_RESETHAND put the default action back; deliver the signal again to take it.
  raise(sig);
}

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { tty::restore(); });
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

namespace tty {

void restore() noexcept {
  if (g_mode == static_cast<int>(tty::Mode::original)) return;
  g_mode = static_cast<int>(tty::Mode::original);
  const int current = g_erase_current;
  tty::write_all(g_fd, std::string_view(g_erase[current], static_cast<std::size_t>(g_erase_length[current])));
  g_erase_length[current] = 0;
  tcsetattr(g_fd, TCSANOW, &g_saved);
  tty::write_all(g_fd, std::string_view(RESTORE_SEQUENCE, sizeof RESTORE_SEQUENCE - 1));
}

namespace {

struct termios settings(Mode target) {
  struct termios t = g_saved;
  if (target == Mode::raw) {
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
    t.c_lflag |= ISIG;
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace

void reapply() noexcept {
  if (mode() == Mode::original) return;
  struct termios t = settings(mode());
  tcsetattr(g_fd, TCSANOW, &t);
  write_all(g_fd, "\x1b[?2004h");
}

Mode mode() noexcept { return static_cast<Mode>(static_cast<int>(g_mode)); }

bool set_mode(int fd, Mode target) {
  Mode current = mode();
  if (target == current) return true;
  if (target == Mode::original) {
    restore();
    return true;
  }
  if (current == Mode::original) {
    struct termios saved {};
    if (tcgetattr(fd, &saved) != 0) return false;
    install_hooks();
    g_saved = saved;
    g_fd = fd;
  }
  struct termios t = settings(target);
  if (tcsetattr(g_fd, TCSANOW, &t) != 0) return false;
  g_mode = static_cast<int>(target);
  if (current == Mode::original) write_all(g_fd, "\x1b[?2004h");
  return true;
}

void set_region_erase(std::string_view bytes) noexcept {
  const int next = 1 - g_erase_current;
  // A few bytes a row of a region no taller than the screen; never write half of one.
  const std::size_t n = bytes.size() <= ERASE_CAPACITY ? bytes.size() : 0;
  std::memcpy(g_erase[next], bytes.data(), n);
  g_erase_length[next] = static_cast<std::sig_atomic_t>(n);
  g_erase_current = next;
}

void set_line_open(bool open) noexcept { g_line_open = open ? 1 : 0; }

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
