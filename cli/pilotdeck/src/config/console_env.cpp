/*
 * Gathers the program's terminal facts and helpers: whether standard input and output are
 * terminals, whether output takes ANSI codes or Unicode, environment lookups, text clean-up, a
 * plain line reader and the styled console factory. The capability checks go through one
 * TerminalProbe, built from the real checks on first use, which tests may overwrite and
 * reset_terminal_probe restores. initialize_console_runtime sets the two global flags that the
 * Unicode and ANSI checks read, so it must run before those checks if they are to see the set-up.
 */
#include "config/console_env.hpp"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>
#endif

namespace vornik::pilotdeck {

// Set on every platform when any standard stream has an open descriptor; once true,
// real_stdout_supports_unicode answers true without asking the encoding.
bool WINDOWS_UTF8_STREAMS_CONFIGURED = false;
// Only ever set on Windows, where it short-cuts the environment-marker search in
// real_stdout_supports_ansi.
bool WINDOWS_VT_ENABLED = false;

namespace {

bool fd_is_tty(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return ::isatty(fd) == 1;
#endif
}

bool real_stdin_is_interactive() { return fd_is_tty(0); }
bool real_stdout_is_terminal() { return fd_is_tty(1); }

// The character set standard output writes in, as far as the process can tell.
std::string stdout_encoding() {
#ifdef _WIN32
  return GetConsoleOutputCP() == 65001 ? "utf-8" : "";
#else
  // Reports the codeset of the current LC_CTYPE locale.
  const char* codeset = nl_langinfo(CODESET);
  return codeset ? codeset : "";
#endif
}

bool real_stdout_supports_unicode() {
  if (WINDOWS_UTF8_STREAMS_CONFIGURED) return true;
  std::string encoding = stdout_encoding();
  // Lower-cased and matched by substring: "UTF-8" becomes "utf-8" and matches, "ANSI_X3.4-1968"
  // does not.
  for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return encoding.find("utf") != std::string::npos;
}

bool real_stdout_supports_ansi() {
  // The checks run in order: a non-terminal never gets codes, a truthy NO_COLOR turns them off
  // (NO_COLOR=0 does not), and every non-Windows terminal is then assumed to take them.
  if (!real_stdout_is_terminal()) return false;
  if (is_truthy_env(env_value("NO_COLOR"))) return false;
  if (!is_windows_runtime()) return true;
  if (WINDOWS_VT_ENABLED) return true;
  // On Windows without VT mode, any of these variables set to a non-empty value is taken as a sign
  // of an ANSI-capable host.
  for (const char* marker : {"WT_SESSION", "ANSICON", "TERM", "ConEmuANSI", "TERM_PROGRAM"}) {
    auto value = env_value(marker);
    if (value && !value->empty()) return true;
  }
  return false;
}

TerminalProbe real_probe() {
  return TerminalProbe{real_stdin_is_interactive, real_stdout_supports_ansi, real_stdout_supports_unicode,
                       real_stdout_is_terminal};
}

#ifdef _WIN32
// ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING on one standard handle.
bool enable_windows_vt_mode(DWORD std_handle) {
  HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  const DWORD desired = mode | 0x0001 | 0x0004;
  // Skips SetConsoleMode when both flags are already on.
  if (desired == mode) return true;
  return SetConsoleMode(handle, desired) != 0;
}
#endif

}  // namespace

TerminalProbe& terminal_probe() {
  // Built once, on the first call; the reference lets tests assign their own checks.
  static TerminalProbe probe = real_probe();
  return probe;
}

void reset_terminal_probe() { terminal_probe() = real_probe(); }

bool is_truthy_env(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string text = trim(*value);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // For example " Yes " becomes "yes" and is truthy; "2" or "enabled" are not.
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> clean_optional_str(std::string_view value) {
  std::string text = trim(value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> clean_optional_str(const std::string& value) {
  return clean_optional_str(std::string_view(value));
}

std::optional<std::string> clean_optional_str(const char* value) {
  if (value == nullptr) return std::nullopt;
  return clean_optional_str(std::string_view(value));
}

std::optional<std::string> clean_optional_str(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return clean_optional_str(std::string_view(*value));
}

std::optional<std::string> clean_optional_str(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return clean_optional_str(value.get_ref<const std::string&>());
  // Numbers, arrays and objects fall through to their JSON text, so 3 gives "3".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return clean_optional_str(value.dump());
}

bool is_windows_runtime() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

bool reconfigure_utf8_stream(std::FILE* stream) {
  if (stream == nullptr) return false;
  // The program's streams carry bytes and it writes UTF-8 into them: a stream that
  // exists needs no switch, one whose descriptor is closed cannot take one.
#ifdef _WIN32
  return _fileno(stream) >= 0;
#else
  int fd = ::fileno(stream);
  // F_GETFD fails when the descriptor is not open, which marks a stream that cannot be used.
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
#endif
}

void initialize_console_runtime() {
  bool configured = false;
  // The call comes before `||` so that every stream is checked rather than stopping at the first
  // success.
  for (std::FILE* stream : {stdin, stdout, stderr}) configured = reconfigure_utf8_stream(stream) || configured;
  WINDOWS_UTF8_STREAMS_CONFIGURED = configured;
#ifdef _WIN32
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
  // The flag is raised only after the code page is read back as UTF-8.
  if (GetConsoleOutputCP() == 65001) WINDOWS_UTF8_STREAMS_CONFIGURED = true;
  // Standard error is only switched when standard output's switch fails, because `||` stops at the
  // first success.
  WINDOWS_VT_ENABLED = enable_windows_vt_mode(STD_OUTPUT_HANDLE) || enable_windows_vt_mode(STD_ERROR_HANDLE);
#endif
}

bool stdin_is_interactive() {
  // A throwing probe counts as not interactive; stdout_supports_unicode has no such guard and lets
  // exceptions out.
  try {
    return terminal_probe().stdin_is_interactive();
  } catch (...) {
    return false;
  }
}

bool stdout_supports_unicode() { return terminal_probe().stdout_supports_unicode(); }

bool stdout_supports_ansi() {
  try {
    return terminal_probe().stdout_supports_ansi();
  } catch (...) {
    return false;
  }
}

std::string read_raw_shell_input(std::istream& in, std::ostream& out, std::string_view prompt,
                                 std::optional<std::string_view> placeholder) {
  if (placeholder && !placeholder->empty()) out << "\n" << *placeholder << "\n";
  out << prompt;
  out.flush();
  std::string line;
  if (!std::getline(in, line)) {
    // getline fails only when nothing at all was read before the end.
    throw EndOfInputError();
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string read_raw_shell_input(std::string_view prompt, std::optional<std::string_view> placeholder) {
  return read_raw_shell_input(std::cin, std::cout, prompt, placeholder);
}

std::shared_ptr<console::Console> build_console(bool plain_output) {
  const bool ansi_supported = stdout_supports_ansi();
  console::ConsoleOptions options;
  if (plain_output || !ansi_supported) {
    // Used both when plain output is asked for and when ANSI is unsupported, so such output never
    // carries colour codes.
    options = {.force_terminal = false, .no_color = true, .color_system = console::ColorSystem::None,
               .soft_wrap = true};
  } else {
    options = {.force_terminal = true, .no_color = false, .color_system = console::ColorSystem::Auto,
               .soft_wrap = true};
  }
  return std::make_shared<console::Console>(options);
}

void print_console_notice(console::Console& console, std::string_view text, std::optional<std::string_view> style) {
  // For style "bold" and text "Saved" the markup is "[bold]Saved[/bold]".
  if (!console.no_color() && style && !style->empty()) {
    std::string markup;
    markup.append("[").append(*style).append("]").append(text).append("[/").append(*style).append("]");
    console.print(markup);
    return;
  }
  console.print(text);
}

}  // namespace vornik::pilotdeck
