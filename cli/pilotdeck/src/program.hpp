// The session as the program runs it. With main.cpp, the only place that knows both the
// driver and the shell: it hands the driver the shell's frontend.
#pragma once

#include "driver/session.hpp"

namespace vornik::pilotdeck {

// The services a session of the program runs with: the detected terminal and the shell's
// frontend; `login` and `output` must outlive the run.
DriverServices program_services(oauth::LoginService& login, terminal::Output& output);

// Runs one session on a loop of its own to its end; gives its exit status and rethrows what
// it threw.
int run_program_session(ParsedArgs args, DriverServices services);

}  // namespace vornik::pilotdeck
