// The command line: `vornik [run|login|logout]` with the 22 run options accepted
// before any subcommand and after `run`.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornik::terminal {
class Output;
}

namespace vornik::pilotdeck {

// One field per run option, plus the subcommand. Absent fields were not given.
struct ParsedArgs {
  std::string command = "run";  // "run", "login" or "logout"
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> user_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> language;
  std::optional<std::string> config;
  std::optional<std::string> system_prompt;
  std::optional<std::string> query;
  std::optional<std::string> scenario;
  std::optional<std::string> file_api_url;
  std::optional<std::vector<std::string>> attachment;  // repeatable
  std::optional<std::string> attachments;             // comma-separated, split by the driver
  std::int64_t timeout = 1000000;                     // seconds
  bool debug = false;
  bool hide_session_details = false;
  bool non_interactive = false;
  bool plain_output = false;
  bool prompt_shell = false;
  std::optional<std::string> default_freeform_answer;
  std::optional<double> idle_finish_seconds;
  std::optional<std::string> wheel_server_url;
  bool upgrade = false;
};

// The command line ends the program before any subcommand runs: help or version text
// (exit_code 0, text for standard output) or a rejected command line (exit_code 2,
// the parser's message for standard error).
class ArgsExit : public std::runtime_error {
 public:
  ArgsExit(int exit_code, std::string text)
      : std::runtime_error(text), exit_code_(exit_code), text_(std::move(text)) {}
  int exit_code() const { return exit_code_; }
  const std::string& text() const { return text_; }
  bool is_error() const { return exit_code_ != 0; }

 private:
  int exit_code_;
  std::string text_;
};

// "vornik " and the release tag (or the installed version when the tag is empty).
std::string version_text();

// Parses the arguments after the program name. Throws ArgsExit for help, version
// and a rejected command line.
ParsedArgs parse_args(const std::vector<std::string>& argv);
ParsedArgs parse_args(int argc, const char* const* argv);

// Prints an ArgsExit's text on standard output or standard error through `output`; returns
// its exit status.
int report_args_exit(const ArgsExit& exit, terminal::Output& output);

}  // namespace vornik::pilotdeck
