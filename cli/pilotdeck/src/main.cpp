// Entry of the vornik program: console set-up, command line, dispatch.
#include <exception>
#include <iostream>

#include "config/cli_args.hpp"
#include "config/console_env.hpp"
#include "config/errors.hpp"
#include "config/payload.hpp"
#include "config/run_modes.hpp"

namespace {

using namespace vornik::pilotdeck;

// Until the session driver takes over: shows a classified failure on the console.
void print_error_report(vornik::console::Console& console, const CliErrorInfo& info) {
  console.print("[bold red]" + vornik::console::escape_markup(info.summary) + "[/bold red]");
  console.print("[yellow]" + vornik::console::escape_markup(info.hint) + "[/yellow]");
  if (info.detail) console.print("[dim]" + vornik::console::escape_markup(*info.detail) + "[/dim]");
}

int run_login(const ParsedArgs&) {
  std::cerr << "vornik: login is not available in this build\n";
  return 1;
}

int run_logout(const ParsedArgs&) {
  std::cerr << "vornik: logout is not available in this build\n";
  return 1;
}

int run_session(const ParsedArgs& args) {
  auto console = build_console(should_use_plain_output(args));
  try {
    parse_config_payload(args.config);
  } catch (const std::exception& e) {
    print_error_report(*console, classify_cli_error(e));
    return 1;
  }
  std::cerr << "vornik: the agent session is not available in this build\n";
  return 1;
}

int dispatch(const ParsedArgs& args) {
  if (args.command == "login") return run_login(args);
  if (args.command == "logout") return run_logout(args);
  return run_session(args);
}

}  // namespace

int main(int argc, char** argv) {
  initialize_console_runtime();
  ParsedArgs args;
  try {
    args = parse_args(argc, argv);
  } catch (const ArgsExit& exit) {
    return report_args_exit(exit);
  }
  return dispatch(args);
}
