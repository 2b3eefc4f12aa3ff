// The session as bin/vornik runs it, but with the pause before each reconnect given as the
// first argument (in seconds), so that a test on a pseudo terminal need not wait out the
// program's own pauses. The rest of the arguments are the program's.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/terminal_caps.hpp"
#include "program.hpp"
#include "terminal/terminal.hpp"

int main(int argc, char** argv) {
  using namespace vornik::pilotdeck;
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <seconds before a reconnect> [vornik arguments]\n";
    return 2;
  }
  initialize_console_runtime();
  vornik::terminal::Output output;
  ParsedArgs args = parse_args(std::vector<std::string>(argv + 2, argv + argc));
  auto login = vornik::oauth::make_login_service();
  DriverServices services = program_services(*login, output);
  services.reconnect_backoff_seconds = std::strtod(argv[1], nullptr);
  return run_program_session(std::move(args), std::move(services));
}
