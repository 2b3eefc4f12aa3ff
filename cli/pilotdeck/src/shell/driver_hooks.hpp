// What the shell lends the session driver: its input object and the terminal of the
// question form (the same Terminal the prompt uses).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "driver/run_state.hpp"

namespace vornik::pilotdeck {

// Fills the empty shell hooks of `services`: make_shell_input builds an InteractiveShellInput
// on the run's console, and the question form draws on the shared terminal.
void install_shell_services(DriverServices& services, boost::asio::any_io_executor executor);

}  // namespace vornik::pilotdeck
