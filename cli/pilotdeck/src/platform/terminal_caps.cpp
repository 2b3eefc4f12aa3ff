#include "platform/terminal_caps.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>
#endif

#include <common/ascii.hpp>

#include "platform/env.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

bool WINDOWS_UTF8_STREAMS_CONFIGURED = false;
bool WINDOWS_VT_ENABLED = false;

namespace {

bool fd_is_tty(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return ::isatty(fd) == 1;
#endif
}

// The character set standard output writes in, as far as the process can tell.
std::string stdout_encoding() {
#ifdef _WIN32
  return GetConsoleOutputCP() == 65001 ? "utf-8" : "";
#else
  const char* codeset = nl_langinfo(CODESET);
  return codeset ? codeset : "";
#endif
}

bool stdout_is_unicode() {
  if (WINDOWS_UTF8_STREAMS_CONFIGURED) return true;
  return ascii::lower(stdout_encoding()).find("utf") != std::string::npos;
}

bool stdout_takes_ansi(bool stdout_tty) {
  if (!stdout_tty) return false;
  if (is_truthy_env(env_value("NO_COLOR"))) return false;
  // A terminal that says it is dumb (an editor's shell buffer) shows escape sequences as text.
  if (env_value("TERM") == "dumb") return false;
#ifdef _WIN32
  if (WINDOWS_VT_ENABLED) return true;
  for (const char* marker : {"WT_SESSION", "ANSICON", "TERM", "ConEmuANSI", "TERM_PROGRAM"}) {
    auto value = env_value(marker);
    if (value && !value->empty()) return true;
  }
  return false;
#else
  return true;
#endif
}

#ifdef _WIN32
// ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING on one standard handle.
bool enable_windows_vt_mode(DWORD std_handle) {
  HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  const DWORD desired = mode | 0x0001 | 0x0004;
  if (desired == mode) return true;
  return SetConsoleMode(handle, desired) != 0;
}
#else
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open gives the lowest free number, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}
#endif

}  // namespace

TerminalCaps TerminalCaps::detect() {
  TerminalCaps caps;
  caps.stdin_tty = fd_is_tty(0);
  caps.stdout_tty = fd_is_tty(1);
  caps.ansi = stdout_takes_ansi(caps.stdout_tty);
  caps.unicode = stdout_is_unicode();
  caps.term = env_value("TERM").value_or("");
  caps.line_editor = terminal::terminal_available();
  return caps;
}

bool reconfigure_utf8_stream(std::FILE* stream) {
  if (stream == nullptr) return false;
  // The program's streams carry bytes and it writes UTF-8 into them: a stream that
  // exists needs no switch, one whose descriptor is closed cannot take one.
#ifdef _WIN32
  return _fileno(stream) >= 0;
#else
  int fd = ::fileno(stream);
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
#endif
}

void initialize_console_runtime() {
#ifndef _WIN32
  open_closed_standard_descriptors();
#endif
  bool configured = false;
  for (std::FILE* stream : {stdin, stdout, stderr}) configured = reconfigure_utf8_stream(stream) || configured;
  WINDOWS_UTF8_STREAMS_CONFIGURED = configured;
#ifdef _WIN32
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
  if (GetConsoleOutputCP() == 65001) WINDOWS_UTF8_STREAMS_CONFIGURED = true;
  WINDOWS_VT_ENABLED = enable_windows_vt_mode(STD_OUTPUT_HANDLE) || enable_windows_vt_mode(STD_ERROR_HANDLE);
#endif
}

}  // namespace vornik::pilotdeck
