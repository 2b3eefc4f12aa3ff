// The one consumer of the client's incoming messages: each message class has its handler.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/message_type.hpp"
#include "config/run_modes.hpp"
#include "driver/connection.hpp"
#include "driver/ports.hpp"
#include "driver/replay_gate.hpp"
#include "driver/run_context.hpp"
#include "driver/turn_tracker.hpp"
#include "driver/session_records.hpp"
#include "renderer/renderer.hpp"

namespace vornik::pilotdeck {

class ReceiveLoop {
 public:
  struct Parts {
    const RunContext& run;
    const RunModes& modes;
    AgentConnection& connection;
    TurnTracker& turn;
    ReplayGate& gate;
    // Where bound threads and their titles are saved, and questions are asked.
    SessionRecords& records;
    Frontend& frontend;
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
  boost::asio::awaitable<void> dispatch();
  void report_loss(const std::string& detail);

  // What a message still needs once its synchronous handling is done; nearly every message
  // needs nothing, and costs no suspension of the loop.
  struct Handled {
    messages::Kind kind = messages::Kind::other;
    bool historical = false;  // part of a replayed history: ends no turn
    std::optional<renderer::AskPromptRequest> ask;  // a live question to put to the person
  };
  // `type` is the message's own, decoded once for every step.
  Handled handle(const Json& msg, const messages::MessageType& type);
  // The class's own step after the message was shown (and any question answered).
  void finish(const Handled& handled, const Json& msg);
  void on_metadata(const Json& msg);
  void on_stored_settings(const Json& msg);
  void on_topic(const Json& msg);
  // Counting and rendering: what every message but metadata and settings gets. Returns a
  // live question the message asks.
  std::optional<renderer::AskPromptRequest> on_stream_message(const Json& msg, const messages::MessageType& type,
                                                               bool historical);
  // `loss_queued`: the connection was lost already (its record waits behind the question).
  boost::asio::awaitable<void> answer(const renderer::AskPromptRequest& ask, bool loss_queued);
  // Takes the records that arrive while a question is open, until one tells of a lost connection.
  boost::asio::awaitable<void> watch_for_loss();
  boost::asio::awaitable<void> collect_and_send(const renderer::AskPromptRequest& ask, AskAnswerOptions options);
  void on_turn_state(const Json& msg);
  boost::asio::awaitable<bool> on_connection_lost(const Json& msg);

  Parts p_;
  std::set<std::string> emitted_session_notices_;
  bool failed_ = false;
  // Records taken while a question was open, handled next in the order they came.
  std::deque<Json> taken_while_answering_;
};

}  // namespace vornik::pilotdeck
