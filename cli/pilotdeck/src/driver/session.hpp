// The session driver: runs one agent session from start-up to shutdown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/cli_args.hpp"
#include "config/runtime_settings.hpp"
#include "driver/ports.hpp"
#include "driver/turn.hpp"
#include "oauth/oauth.hpp"
#include "platform/terminal_caps.hpp"

namespace vornik::pilotdeck {

// What the driver takes from outside; tests replace parts of it.
struct DriverServices {
  oauth::LoginService* login = nullptr;  // required
  terminal::Output* output = nullptr;    // required: where everything printed goes
  TerminalCaps caps;
  // Builds the interactive terminal interface once the run's console and modes are known.
  FrontendFactory make_frontend;  // required
  UploadFunction upload;          // empty: cargate::upload_attachments
  // Tests only: a shorter limit on opening the agent connection than the client's own. The
  // program always leaves it unset.
  std::optional<double> connect_timeout_seconds;
  // Tests only: a shorter pause before reconnects than the client's own.
  std::optional<double> reconnect_backoff_seconds;
};

// Runs one session on the calling coroutine's executor and gives the exit status: 1 for a
// failed settings load, settings check, connect, --upgrade, one-shot upload or a one-shot
// turn cut off by a lost connection (or lost while being sent, when the reconnect failed), a
// failed receive loop, a non-interactive idle finish without a visible reply, and a one-shot
// time-out that leaves no output to return; 0 otherwise. The shutdown steps always run once
// the session was handed off.
boost::asio::awaitable<int> run_cli(ParsedArgs args, DriverServices services);

// The --attachment values unchanged, then the --attachments entries split at commas,
// trimmed, empty ones dropped.
std::vector<std::string> collect_attachment_paths(const ParsedArgs& args);

// The --default-freeform-answer value when it is not empty, else `otherwise`.
std::string freeform_answer(const ParsedArgs& args, std::string_view otherwise);

// The dim `--debug` line; the token is never shown.
std::string build_debug_line(const RuntimeDefaults& cfg);

}  // namespace vornik::pilotdeck
