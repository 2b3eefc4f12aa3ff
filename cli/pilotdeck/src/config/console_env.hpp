// The program's layer over the process's terminal: UTF-8 set-up, capability checks,
// the plain line reader, the styled console factory and small shared helpers.
#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <common/ascii.hpp>
#include <nlohmann/json.hpp>

#include "console/console.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// End of standard input while a line was wanted (shared with the console's prompt).
using EndOfInputError = console::EndOfInputError;

// Set by initialize_console_runtime, read by the capability checks.
extern bool WINDOWS_UTF8_STREAMS_CONFIGURED;
extern bool WINDOWS_VT_ENABLED;

// True when the trimmed, lower-cased value is "1", "true", "yes" or "on".
bool is_truthy_env(std::optional<std::string_view> value);
// The value of an environment variable, absent when unset.
std::optional<std::string> env_value(const char* name);

// Trimmed text, absent when absent or blank. Non-text JSON values use their text
// form: a number its decimal text, a boolean "True"/"False".
std::optional<std::string> clean_optional_str(std::string_view value);
std::optional<std::string> clean_optional_str(const std::string& value);
std::optional<std::string> clean_optional_str(const char* value);
std::optional<std::string> clean_optional_str(const std::optional<std::string>& value);
std::optional<std::string> clean_optional_str(const Json& value);
using ascii::trim;

bool is_windows_runtime();
// True when the stream exists: the program writes and reads UTF-8 bytes on it.
bool reconfigure_utf8_stream(std::FILE* stream);
// Switches the streams to UTF-8 and, on Windows, the console code pages and VT mode.
void initialize_console_runtime();

bool stdin_is_interactive();
bool stdout_supports_unicode();
bool stdout_supports_ansi();

// Writes the placeholder (when non-empty) and the prompt to standard output, then reads
// one line of standard input without its line end. Throws EndOfInputError at end of input.
std::string read_raw_shell_input(std::string_view prompt = "\n> ",
                                 std::optional<std::string_view> placeholder = std::nullopt);
// The same on given streams (for tests).
std::string read_raw_shell_input(std::istream& in, std::ostream& out, std::string_view prompt = "\n> ",
                                 std::optional<std::string_view> placeholder = std::nullopt);

// A new styled console on standard output: plain and colourless when `plain_output`
// or when standard output cannot take ANSI codes.
std::shared_ptr<console::Console> build_console(bool plain_output);
// Prints `text` in `style` unless the console's colour is off or no style is given.
void print_console_notice(console::Console& console, std::string_view text,
                          std::optional<std::string_view> style = std::nullopt);

// Terminal checks behind the run-mode rules; tests replace them.
struct TerminalProbe {
  std::function<bool()> stdin_is_interactive;
  std::function<bool()> stdout_supports_ansi;
  std::function<bool()> stdout_supports_unicode;
  // Whether standard output is a terminal; throwing counts as "not a terminal".
  std::function<bool()> stdout_is_terminal;
};
TerminalProbe& terminal_probe();
// Restores the real checks.
void reset_terminal_probe();

}  // namespace vornik::pilotdeck
