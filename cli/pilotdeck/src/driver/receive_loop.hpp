// The one consumer of the client's incoming messages: each message class has its handler.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "config/run_modes.hpp"
#include "config/runtime_settings.hpp"
#include "console/console.hpp"
#include "driver/connection.hpp"
#include "driver/ports.hpp"
#include "driver/replay_gate.hpp"
#include "driver/turn_tracker.hpp"
#include "driver/session_records.hpp"
#include "renderer/renderer.hpp"

namespace vornik::pilotdeck {

class ReceiveLoop {
 public:
  struct Parts {
    Connection& connection;
    renderer::StreamRenderer& renderer;
    console::Console& console;
    const RuntimeDefaults& cfg;
    SessionRecords& records;
    TurnTracker& turn;
    ReplayGate& gate;
    Frontend& frontend;
    vornik::async::Event& stop;
    const RunModes& modes;
    bool debug = false;
    std::string default_freeform_answer;  // for free-form questions in non-interactive runs
  };
  explicit ReceiveLoop(Parts parts) : p_(std::move(parts)) {}

  // Runs until the session stops (stop found set, or a connection loss that cannot be mended)
  // or the task is cancelled. A failure of its own is reported, ends the turn and stops
  // the session: nothing would read the agent's messages any more.
  boost::asio::awaitable<void> run();
  // The loop ended by a failure of its own: the session has failed.
  bool failed() const { return failed_; }

  // Shows a session notice at most once per run.
  void emit_session_notice(const std::optional<std::string>& message, bool warning = false);

 private:
  enum class MessageClass { metadata, stored_settings, topic, resume_complete, turn_end, turn_state, connection_error, other };
  static MessageClass classify(std::string_view type, bool has_type);
  boost::asio::awaitable<void> dispatch();
  void report_loss(const std::string& detail);

  // What a message still needs once its synchronous handling is done; nearly every message
  // needs nothing, and costs no suspension of the loop.
  struct Handled {
    MessageClass kind = MessageClass::other;
    std::optional<renderer::AskPromptRequest> ask;  // a live question to put to the person
  };
  Handled handle(const Json& msg);
  // The class's own step after the message was shown (and any question answered).
  void finish(MessageClass kind, const Json& msg);
  void on_metadata(const Json& msg);
  void on_stored_settings(const Json& msg);
  void on_topic(const Json& msg);
  // Counting and rendering: what every message but metadata and settings gets. Returns a
  // live question the message asks.
  std::optional<renderer::AskPromptRequest> on_stream_message(const Json& msg, std::string_view type, bool terminal);
  boost::asio::awaitable<void> answer(const renderer::AskPromptRequest& ask);
  boost::asio::awaitable<void> collect_and_send(const renderer::AskPromptRequest& ask, AskAnswerOptions options);
  void on_turn_state(const Json& msg);
  boost::asio::awaitable<bool> on_connection_lost(const Json& msg);

  Parts p_;
  std::set<std::string> emitted_session_notices_;
  bool failed_ = false;
};

}  // namespace vornik::pilotdeck
