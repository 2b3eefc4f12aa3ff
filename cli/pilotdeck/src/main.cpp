// Entry of the vornik program: console set-up, command line, dispatch.
#include <csignal>
#include <exception>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include "config/cli_args.hpp"
#include "driver/login_commands.hpp"
#include "platform/console_io.hpp"
#include "platform/terminal_caps.hpp"
#include "program.hpp"
#include "terminal/terminal.hpp"

namespace {

using namespace vornik::pilotdeck;
using vornik::terminal::Output;

int run_login(const ParsedArgs& args, Output& output) {
  auto login = vornik::oauth::make_login_service();
  auto console = build_console(false, TerminalCaps::detect(), output);
  return handle_login_command(*login, *console, args.debug);
}

int run_logout(const ParsedArgs&, Output& output) {
  auto login = vornik::oauth::make_login_service();
  auto console = build_console(false, TerminalCaps::detect(), output);
  return handle_logout_command(*login, *console);
}

// An interrupt that no handler of the run takes (settings loading, the user lookup, a browser
// login) ends a run silently with status 0. The run's own Ctrl+C handler replaces this one.
extern "C" void quiet_interrupt_exit(int) { ::_exit(0); }

void install_quiet_interrupt() {
  struct sigaction action {};
  action.sa_handler = quiet_interrupt_exit;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

int run_session(const ParsedArgs& args, Output& output) {
  install_quiet_interrupt();
  auto login = vornik::oauth::make_login_service();
  return run_program_session(args, program_services(*login, output));
}

int dispatch(const ParsedArgs& args, Output& output) {
  if (args.command == "login") return run_login(args, output);
  if (args.command == "logout") return run_logout(args, output);
  return run_session(args, output);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // The few worker threads share the main heap: an arena of their own would cost a run more
  // memory than the threads themselves.
  mallopt(M_ARENA_MAX, 1);
#endif
  initialize_console_runtime();
  // Everything the run prints goes through one writer, handed to every part that prints: in
  // order, and above the prompt or form while one is open.
  Output output;
  ParsedArgs args;
  try {
    args = parse_args(argc, argv);
  } catch (const ArgsExit& exit) {
    return report_args_exit(exit, output);
  }
  try {
    return dispatch(args, output);
  } catch (const std::exception& e) {
    print_error_line(output, std::string("vornik: ") + e.what());
    return 1;
  }
}
