/*
 * Wires the driver's session to the shell: program_services fills the services with detected
 * terminal caps and the shell's frontend factory, and run_program_session runs run_cli as a
 * coroutine on a one-thread io_context.
 */
#include "program.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/terminal_caps.hpp"
#include "shell/frontend.hpp"

namespace vornik::pilotdeck {

DriverServices program_services(oauth::LoginService& login, terminal::Output& output) {
  DriverServices services;
  services.login = &login;
  services.output = &output;
  services.caps = TerminalCaps::detect();
  services.make_frontend = shell_frontend_factory();
  return services;
}

int run_program_session(ParsedArgs args, DriverServices services) {
  boost::asio::io_context context(1);
  int status = 0;
  std::exception_ptr failure;
  // The handler only records the outcome; the exception is rethrown after run returns, on the
  // caller's thread.
  boost::asio::co_spawn(context, run_cli(std::move(args), std::move(services)), [&](std::exception_ptr e, int s) {
    failure = e;
    status = s;
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return status;
}

}  // namespace vornik::pilotdeck
