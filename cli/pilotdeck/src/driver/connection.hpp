// The agent connection's one owner: the client (its connect makes the attempts and the
// pauses between them), the single token refresh after an authentication failure, and what
// must happen around each reconnect.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "config/credentials.hpp"
#include "config/errors.hpp"
#include "driver/replay_gate.hpp"
#include "driver/run_context.hpp"
#include "driver/turn_tracker.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

// One query as it goes to the agent, with what goes with it.
struct AgentQuery {
  std::string text;
  Json attachments = Json::array();  // the upload's records
  std::optional<std::string> scenario;
  std::optional<Json> config;
  std::optional<std::string> system_prompt;
  std::optional<std::string> language;
};

// What a turn needs of the agent connection (tests stand in for it).
class QueryChannel {
 public:
  virtual ~QueryChannel() = default;
  // The thread id, at once when known, else after the next binding; throws after the time-out.
  virtual boost::asio::awaitable<std::string> wait_for_thread_id(double timeout_seconds) = 0;
  virtual boost::asio::awaitable<void> send_query(AgentQuery query) = 0;
};

// The channel of a real client.
class ClientQueryChannel final : public QueryChannel {
 public:
  explicit ClientQueryChannel(wirelet::AgentWsV3Client& client) : client_(client) {}
  boost::asio::awaitable<std::string> wait_for_thread_id(double timeout_seconds) override;
  boost::asio::awaitable<void> send_query(AgentQuery query) override;

 private:
  wirelet::AgentWsV3Client& client_;
};

class AgentConnection {
 public:
  struct Parts {
    const RunContext& run;
    // The client keeps this very record; the connection writes the refreshed token into it.
    std::shared_ptr<wirelet::WireletConfig> config;
    // The run's token from start-up on: the connection holds it.
    Credentials credentials;
    TurnTracker& turn;
    // Holds the prompt across a reconnect until the thread's history is replayed; null where
    // no prompt waits for it.
    ReplayGate* gate = nullptr;
    // A one-shot run does not reconnect under an answer that was cut off: it has failed.
    bool reconnect_under_cut_off_turn = true;
    // Tests only: what a turn sends through instead of the client.
    QueryChannel* channel = nullptr;
  };
  explicit AgentConnection(Parts parts);

  QueryChannel& channel() { return p_.channel ? *p_.channel : channel_; }
  Credentials& credentials() { return p_.credentials; }
  const Credentials& credentials() const { return p_.credentials; }

  // What the session asks of the client; nothing else reaches it.
  std::string thread_id() const { return client_->thread_id(); }
  void set_thread_id(const std::string& thread_id) { client_->set_thread_id(thread_id); }
  wirelet::MessageQueue& incoming_queue() { return client_->incoming_queue(); }
  std::optional<wirelet::SessionBindingUpdate> apply_metadata(const Json& msg) { return client_->apply_metadata(msg); }
  boost::asio::awaitable<void> send_answer(std::string message_id, Json answers) {
    return client_->send_answer(std::move(message_id), std::move(answers));
  }
  boost::asio::awaitable<void> send_interrupt() { return client_->send_interrupt(); }
  boost::asio::awaitable<void> send_terminate() { return client_->send_terminate(); }
  boost::asio::awaitable<void> close(bool send_terminate) { return client_->close(send_terminate); }
  void set_debug_sink(wirelet::DebugSink sink) { client_->set_debug_sink(std::move(sink)); }

  // The first connection; an authentication failure earns one refresh and one more try.
  // Throws the failure to report.
  boost::asio::awaitable<void> open();

  // Reconnects to the same thread, a fresh one, or the given one (/new, /resume). From the
  // start the running turn counts as ended, the prompt is held until the new connection's
  // binding releases it (or its history has been replayed) and the connection counts as
  // reconnecting. A failure releases the prompt (nothing will bind), leaves the connection
  // broken (the next query opens it again) and passes on.
  boost::asio::awaitable<void> reconnect(bool new_thread = false, std::optional<std::string> thread_id = std::nullopt);

  // What a turn sends, made once the connection has settled and before anything goes out (the
  // attachments are uploaded then); or why the turn ends unsent (it reported why).
  using ComposeQuery = std::function<boost::asio::awaitable<std::variant<AgentQuery, TurnEnd>>()>;
  // Sends a turn's query once the connection has settled (see wait_settled), opening a
  // connection that a failed reconnect left broken first, and starts the turn. A connection
  // lost meanwhile, or found lost by the send, belongs to the turn: the query goes out on the
  // new connection, or the turn ends as connection_lost once the session has stopped.
  // Absent once sent; else why not: what `compose` gave, a timeout when `deadline` (loop-clock
  // seconds) passed first, stopped when a failed reconnect had ended the session. Other
  // failures of the send, and of opening the connection again, pass on.
  boost::asio::awaitable<std::optional<TurnEnd>> send_when_settled(double deadline, ComposeQuery compose);

  // A message that is not a loss: the count of reconnects in a row starts again.
  void note_message() { reconnects_in_a_row_ = 0; }
  // After the loss described by `detail`: a refresh and reconnect for an authentication
  // failure, else a counted reconnect after a doubling pause. False when the connection is
  // gone for good (the caller reports `detail`).
  boost::asio::awaitable<bool> recover(std::string detail, bool turn_cut_off);

  bool reconnecting() const { return !settled_.is_set(); }

 private:
  friend struct ConnectionProbe;  // tests: a reconnect begun that no client finishes

  // Resets the per-connection state before a reconnect: the running turn counts as ended and
  // the prompt is held until the new connection's binding releases it (or its history has
  // been replayed). The connection counts as reconnecting until reconnect_prepared() ends.
  void prepare();
  boost::asio::awaitable<void> reconnect_prepared(bool new_thread = false,
                                                  std::optional<std::string> thread_id = std::nullopt);
  // Opens the broken connection again, for the thread the client names now: the pauses
  // between attempts and one token refresh as for the first connection. Throws when it
  // cannot.
  boost::asio::awaitable<void> reopen();
  // Returns true once no reconnect is under way, the history the connection replays is over,
  // no question of the agent is open and no turn the agent began on its own goes on (at once
  // when none is): what is sent then is answered live, on a line of its own. False when
  // `deadline` (loop-clock seconds) passed first.
  boost::asio::awaitable<bool> wait_settled(double deadline);

  Parts p_;
  std::shared_ptr<wirelet::AgentWsV3Client> client_;
  ClientQueryChannel channel_;
  vornik::async::Event settled_;
  int reconnects_in_a_row_ = 0;
  // No connection since a reconnect failed (a thread change the service refused).
  bool broken_ = false;
  // Counts the reconnects begun: a query being sent sees whether its connection changed.
  unsigned generation_ = 0;
};

}  // namespace vornik::pilotdeck
