#include "config/cli_args.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>
#include <common/utf8.hpp>

#include "platform/env.hpp"
#include "config/constants.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {
namespace {

// The version of the installed package: this program is not installed through a
// package registry, so there is none to ask.
std::string installed_version() { return "0.0.0"; }

// A decimal integer with an optional sign (no base prefixes: "010" is ten).
std::optional<std::int64_t> parse_decimal_integer(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

// A decimal floating-point number ("2.5", "1e3", "nan", "inf"; no hexadecimal form).
std::optional<double> parse_decimal_number(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

void add_run_arguments(CLI::App& parser, ParsedArgs& args) {
  // A single-value option given twice takes the last value, as common parsers do: a wrapper
  // script that appends --url to the user's arguments must work.
  // Texts go to the services in JSON or in an address, where only UTF-8 can go: other bytes are
  // refused here, before anything is connected, rather than failing the send later.
  const CLI::Validator utf8_text(
      [](std::string& v) { return utf8::is_valid(v) ? std::string() : std::string("the value is not valid UTF-8 text"); },
      "");
  auto text = [&parser, &utf8_text](const char* name, std::optional<std::string>& field, const char* help) {
    parser.add_option_function<std::string>(name, [&field](const std::string& v) { field = v; }, help)
        ->check(utf8_text)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  // File names are bytes, whatever their encoding.
  auto paths = [&parser](const char* name, std::optional<std::string>& field, const char* help) {
    parser.add_option_function<std::string>(name, [&field](const std::string& v) { field = v; }, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  auto flag = [&parser](const char* name, bool& field, const char* help) {
    parser.add_flag_callback(name, [&field] { field = true; }, help);
  };

  text("--url", args.url, "WebSocket endpoint URL.");
  text("--token", args.token, "Auth token. If omitted, VORNIK_AUTH_TOKEN is used.");
  text("--user-id", args.user_id, "User ID.");
  text("--thread-id", args.thread_id, "Thread ID. If omitted, a new websocket session is created.");
  text("--language", args.language, "Language code (e.g. en, zh-CN, ja).");
  text("--config", args.config,
       "Config object sent in query payload. Accepts JSON like '{\"harbrook_account\":\"123\"}' or "
       "PowerShell-friendly object text like \"{harbrook_account:123}\".");
  text("--system-prompt", args.system_prompt, "Optional system_prompt sent in query payload.");
  text("--query", args.query, "One-shot mode: send one query and exit after complete.");
  text("--scenario", args.scenario, "Optional scenario sent in query payload (defaults to \"general\").");
  text("--file-api-url", args.file_api_url, "File API base URL used to upload local attachments.");
  parser.add_option("--attachment", "Local file path to upload and attach (repeat for multiple files).")
      ->type_name("TEXT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->each([&args](const std::string& v) {
        if (!args.attachment) args.attachment.emplace();
        args.attachment->push_back(v);
      });
  // One text, split by the driver. CLI11's delimiter would split it differently: a second
  // --attachments would add to the first instead of replacing it, a value that begins with
  // "[" and ends with "]" would lose both, and the option would take the words after it.
  paths("--attachments", args.attachments, "Comma-separated local file paths, e.g. --attachments file1,file2");
  parser
      .add_option_function<std::string>(
          "--timeout", [&args](const std::string& v) { args.timeout = *parse_decimal_integer(v); },
          "One-shot mode timeout in seconds (default: 1000000).")
      ->check(CLI::Validator(
          [](std::string& v) {
            return parse_decimal_integer(v) ? std::string() : "invalid int value: '" + v + "'";
          },
          ""))
      ->type_name("INT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  flag("--debug", args.debug, "Print raw websocket messages for both send and receive.");
  flag("--hide-session-details", args.hide_session_details, "Hide endpoint/user_id/thread_id in the session banner.");
  flag("--non-interactive", args.non_interactive, "Auto-answer prompts instead of reading stdin.");
  flag("--plain-output", args.plain_output, "Disable animated/rich-heavy output for subprocess or IM usage.");
  flag("--prompt-shell", args.prompt_shell,
       "Enable the experimental line-editor shell (completion, toolbar) for interactive mode.");
  text("--default-freeform-answer", args.default_freeform_answer,
       "Fallback answer used for freeform AskUserQuestion prompts in non-interactive mode.");
  parser
      .add_option_function<std::string>(
          "--idle-finish-seconds", [&args](const std::string& v) { args.idle_finish_seconds = parse_decimal_number(v); },
          "Optional idle-finish shortcut for one-shot mode. By default the CLI waits for complete or timeout.")
      ->check(CLI::Validator(
          [](std::string& v) {
            return parse_decimal_number(v) ? std::string() : "invalid float value: '" + v + "'";
          },
          ""))
      ->type_name("FLOAT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  text("--wheel-server-url", args.wheel_server_url, "Base URL for wheel server used by self-upgrade.");
  flag("--upgrade", args.upgrade, "Upgrade CLI from wheel server and exit.");
}

}  // namespace

std::string version_text() {
  std::string installed = installed_version();  // looked up on every call, as the tag may be empty
  return "vornik " + (CLI_RELEASE_TAG.empty() ? installed : std::string(CLI_RELEASE_TAG));
}

ParsedArgs parse_args(const std::vector<std::string>& argv) {
  ParsedArgs args;
  CLI::App app{std::string(CLI_DESCRIPTION), "vornik"};
  app.set_version_flag("-v,--version", version_text());
  app.require_subcommand(0, 1);
  app.add_subcommand("login", "Log in via browser OAuth flow.");
  app.add_subcommand("logout", "Clear saved OAuth tokens and log out.");
  CLI::App* run = app.add_subcommand("run", "Start an agent session (default).");
  add_run_arguments(*run, args);
  add_run_arguments(app, args);

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    int code = app.exit(e, out, err);
    if (code == 0) throw ArgsExit(0, out.str());
    throw ArgsExit(2, err.str());
  }
  auto chosen = app.get_subcommands();
  args.command = chosen.empty() ? "run" : chosen.front()->get_name();
  return args;
}

ParsedArgs parse_args(int argc, const char* const* argv) {
  std::vector<std::string> list;
  for (int i = 1; i < argc; ++i) list.emplace_back(argv[i]);
  return parse_args(list);
}

int report_args_exit(const ArgsExit& exit, terminal::Output& output) {
  output.write(exit.text(),
               exit.is_error() ? terminal::OutputStream::standard_error : terminal::OutputStream::standard_output);
  return exit.exit_code();
}

}  // namespace vornik::pilotdeck
