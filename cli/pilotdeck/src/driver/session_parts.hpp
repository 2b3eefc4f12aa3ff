// The one wiring of a session's parts. The live driver, the older one and the tests' fixture
// all build them here, so what the tests drive is wired as what runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/cli_args.hpp"
#include "config/credentials.hpp"
#include "config/run_modes.hpp"
#include "config/runtime_settings.hpp"
#include "driver/connection.hpp"
#include "driver/interrupts.hpp"
#include "driver/ports.hpp"
#include "driver/receive_loop.hpp"
#include "driver/replay_gate.hpp"
#include "driver/run_context.hpp"
#include "driver/session_records.hpp"
#include "driver/turn.hpp"
#include "driver/workspace.hpp"
#include "memlog/memlog.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

// The objects of a session, in the order they come to exist: each holds references to those
// before it. A driver builds the ones it uses.
struct SessionParts {
  explicit SessionParts(boost::asio::any_io_executor executor) : turn(std::move(executor)) {}
  TurnState turn;
  std::unique_ptr<memlog::VornikMemlog> memlog;
  std::unique_ptr<ReplayGate> gate;
  std::unique_ptr<AgentConnection> connection;
  std::unique_ptr<SessionRecords> records;
  std::unique_ptr<InterruptHandler> interrupts;
  std::unique_ptr<ReceiveLoop> receive_loop;
};

// Tests only: shorter limits than the client's own. The program leaves them unset.
struct ConnectionLimits {
  std::optional<double> connect_timeout_seconds;
  std::optional<double> reconnect_backoff_seconds;
};

// The client's record for the run's settings and the token the credentials hold now.
std::shared_ptr<wirelet::WireletConfig> client_config_for(const RuntimeDefaults& cfg, const Credentials& credentials,
                                                          const ConnectionLimits& limits, bool debug);

// The command line's attachments, queued for the first query, and how they go up.
void queue_attachments(TurnState& turn, const ParsedArgs& args, UploadFunction upload);

// The gate that holds the prompt while a thread's history is replayed.
void build_gate(const RunContext& run, SessionParts& parts, bool live_status);

struct ConnectionSetup {
  std::shared_ptr<wirelet::WireletConfig> config;
  // The run's token: the connection owns it from here on.
  Credentials credentials;
  // A one-shot answer cut off by a lost connection fails the run; nothing reconnects.
  bool one_shot = false;
  QueryChannel* channel = nullptr;  // tests only
};
// The connection, over the gate when there is one; with --debug its lines are printed like
// the rest of the output, above an active prompt.
void build_connection(RunContext& run, SessionParts& parts, ConnectionSetup setup);

// The saved-sessions writer; its warnings go to `warn_to`, masked with the connection's
// secrets of the moment.
void build_records(RunContext& run, SessionParts& parts, Workspace& workspace, Frontend& warn_to);

void build_receive_loop(const RunContext& run, SessionParts& parts, const RunModes& modes, Frontend& frontend,
                        std::string default_freeform_answer);

}  // namespace vornik::pilotdeck
