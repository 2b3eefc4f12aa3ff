// What the standard streams and the terminal can do: decided once at start, then passed to
// every decision that depends on it (run modes, console, prompt, forms).
#pragma once

#include <cstdio>
#include <string>

namespace vornik::pilotdeck {

struct TerminalCaps {
  bool stdin_tty = false;
  bool stdout_tty = false;
  // Standard output takes escape sequences: a terminal, NO_COLOR not truthy, TERM not "dumb".
  bool ansi = false;
  // Standard output writes UTF-8.
  bool unicode = false;
  // TERM, "" when unset.
  std::string term;
  // A controlling terminal the line editor and the inline forms can open.
  bool line_editor = false;

  // Reads the streams, the locale and the environment of this process.
  static TerminalCaps detect();
};

// Set by initialize_console_runtime.
extern bool WINDOWS_UTF8_STREAMS_CONFIGURED;
extern bool WINDOWS_VT_ENABLED;

// True when the stream exists: the program writes and reads UTF-8 bytes on it.
bool reconfigure_utf8_stream(std::FILE* stream);

// First thing at start: any of descriptors 0 to 2 that is closed is opened on /dev/null
// (otherwise the event loop's own descriptors would take their numbers, and the shell
// would read its wake-up counter as input), then the streams count as UTF-8 (on Windows
// the console code pages and escape-sequence processing are switched on).
void initialize_console_runtime();

}  // namespace vornik::pilotdeck
