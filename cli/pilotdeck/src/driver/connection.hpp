// The agent connection, and what must happen around each of its reconnects.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "driver/replay_gate.hpp"
#include "driver/turn_tracker.hpp"
#include "renderer/renderer.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

class Connection {
 public:
  Connection(boost::asio::any_io_executor executor, wirelet::AgentWsV3Client& client, TurnTracker& turn,
             ReplayGate& gate, renderer::StreamRenderer& renderer);

  wirelet::AgentWsV3Client& client() { return client_; }

  // Resets the per-connection state before a reconnect: the running turn counts as ended,
  // the prompt is held until the new connection releases it, and the replay boundary is
  // expected (or not). The connection counts as reconnecting until reconnect() ends.
  void prepare(bool expect_history);
  // Reconnects to the same thread, a fresh one, or the given one. A failure releases the
  // prompt (nothing will bind) and passes on.
  boost::asio::awaitable<void> reconnect(bool new_thread = false, std::optional<std::string> thread_id = std::nullopt);

  bool reconnecting() const { return !settled_.is_set(); }
  // Returns once no reconnect is under way (at once when none is).
  boost::asio::awaitable<void> wait_settled();

 private:
  wirelet::AgentWsV3Client& client_;
  TurnTracker& turn_;
  ReplayGate& gate_;
  renderer::StreamRenderer& renderer_;
  vornik::async::Event settled_;
};

}  // namespace vornik::pilotdeck
