/*
 * Wires a session's parts into a SessionParts, one builder per member, each taking references to
 * members built before it. The gate comes first, then the connection, which takes the gate's
 * pointer and the turn tracker. The records reach the connection through the parts at each
 * warning. The receive loop dereferences the connection, the gate, the records and the memlog
 * member, so all of these must already be set when it is built.
 */
#include "driver/session_parts.hpp"

#include "driver/session.hpp"
#include "platform/console_io.hpp"

namespace vornik::pilotdeck {

std::shared_ptr<wirelet::WireletConfig> client_config_for(const RuntimeDefaults& cfg, const Credentials& credentials,
                                                          const ConnectionLimits& limits, bool debug) {
  auto config = std::make_shared<wirelet::WireletConfig>(cfg.url, cfg.user_id, credentials.token().value_or(""));
  // Each limit overrides the client's own value only when it is set; an unset one leaves the
  // config as constructed.
  if (limits.connect_timeout_seconds) config->connect_timeout_seconds = *limits.connect_timeout_seconds;
  if (limits.reconnect_backoff_seconds) config->reconnect_backoff_seconds = *limits.reconnect_backoff_seconds;
  config->thread_id = cfg.thread_id;
  config->explicit_thread_id = cfg.explicit_thread_id;
  config->user_language = cfg.language;
  config->debug = debug;
  return config;
}

void queue_attachments(TurnState& turn, const ParsedArgs& args, UploadFunction upload) {
  // The upload function is stored first; each path becomes one attachment holding only its path,
  // in the order collect_attachment_paths gives.
  turn.upload = std::move(upload);
  for (auto& path : collect_attachment_paths(args)) {
    cargate::LocalAttachment attachment;
    attachment.path = std::move(path);
    turn.attachments.push_back(std::move(attachment));
  }
}

void build_gate(const RunContext& run, SessionParts& parts, bool live_status) {
  parts.gate = std::make_unique<ReplayGate>(run.executor, run.renderer, live_status);
}

void build_connection(RunContext& run, SessionParts& parts, ConnectionSetup setup) {
  // The gate pointer is null when build_gate was not called; a one-shot run turns off reconnecting
  // under a cut-off turn.
  parts.connection = std::make_unique<AgentConnection>(AgentConnection::Parts{
      .run = run,
      .config = std::move(setup.config),
      .credentials = std::move(setup.credentials),
      .turn = parts.turn.tracker,
      .gate = parts.gate.get(),
      .reconnect_under_cut_off_turn = !setup.one_shot,
      .channel = setup.channel,
  });
  if (run.debug) parts.connection->set_debug_sink(debug_line_printer(run.shared_console()));
}

void build_records(RunContext& run, SessionParts& parts, Workspace& workspace, Frontend& warn_to) {
  // The connection may be built anew after the writer (tests do): its secrets are read through
  // the parts at each warning.
  const std::unique_ptr<AgentConnection>& connection = parts.connection;
  // Both callbacks capture by reference, so `warn_to` and the parts must outlive the records.
  parts.records = std::make_unique<SessionRecords>(
      run.executor, run.workers, *parts.memlog, workspace, [&warn_to](std::string_view line) { warn_to.warn(line); },
      [&connection] { return connection ? connection->credentials().secrets() : std::vector<std::string>{}; });
}

void build_receive_loop(const RunContext& run, SessionParts& parts, const RunModes& modes, Frontend& frontend,
                        std::string default_freeform_answer) {
  parts.receive_loop = std::make_unique<ReceiveLoop>(ReceiveLoop::Parts{
      .run = run,
      .modes = modes,
      .connection = *parts.connection,
      .turn = parts.turn.tracker,
      .gate = *parts.gate,
      .records = *parts.records,
      .frontend = frontend,
      .default_freeform_answer = std::move(default_freeform_answer),
  });
}

}  // namespace vornik::pilotdeck
