// The session driver: runs one agent session from start-up to shutdown.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/cli_args.hpp"
#include "config/runtime_settings.hpp"
#include "driver/run_state.hpp"

namespace vornik::pilotdeck {

// Runs one session on the calling coroutine's executor and gives the exit status: 1 for a
// failed settings load, settings check, connect, --upgrade or a non-interactive idle
// finish without a visible reply; 0 otherwise. The shutdown steps always run once the
// session was handed off.
boost::asio::awaitable<int> run_cli(ParsedArgs args, DriverServices services);

// The one consumer of the client's incoming queue: thread binding and saved sessions,
// notices, titles, replay gating, rendering, agent questions, turn ends and reconnects.
boost::asio::awaitable<void> receive_loop(std::shared_ptr<RunState> state);

// The --attachment values unchanged, then the --attachments entries split at commas,
// trimmed, empty ones dropped.
std::vector<std::string> collect_attachment_paths(const ParsedArgs& args);

// The dim `--debug` line; the token is never shown.
std::string build_debug_line(const RuntimeDefaults& cfg);

}  // namespace vornik::pilotdeck
