/*
 * Fills only the still-empty shell hooks of DriverServices: a factory for InteractiveShellInput
 * over the run's loop and console, and the question form's terminal taken from the shared
 * terminal.
 */
#include "shell/driver_hooks.hpp"

#include "shell/shell_input.hpp"

namespace vornik::pilotdeck {

void install_shell_services(DriverServices& services, boost::asio::any_io_executor executor) {
  if (!services.make_shell_input) {
    services.make_shell_input = [](RunState& s) { return std::make_shared<InteractiveShellInput>(s.loop, s.console); };
  }
  if (!services.ask_ui.terminal) {
    services.ask_ui.terminal = [executor]() -> terminal::Terminal* {
      auto shared = shared_terminal(executor);
      return shared.get();  // the shared slot keeps it alive for the run
    };
  }
}

}  // namespace vornik::pilotdeck
