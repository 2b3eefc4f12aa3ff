// Holds input (the prompt, a piped line, the one-shot query) while the agent service replays a
// thread's history, and on a connection that asked for a thread until its binding tells
// whether a replay follows; tells which messages belong to that history.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async.hpp"
#include "common/message_type.hpp"
#include "renderer/renderer.hpp"

namespace vornik::pilotdeck {

class ReplayGate {
 public:
  ReplayGate(boost::asio::any_io_executor executor, renderer::StreamRenderer& renderer, bool base_live_status_enabled);
  ~ReplayGate();
  ReplayGate(const ReplayGate&) = delete;
  ReplayGate& operator=(const ReplayGate&) = delete;

  // At start: `hold_until_bound` (a run that asked for a thread) holds input until the
  // connection's first binding tells whether a history replay follows; without it input goes
  // on at once and that first binding, whenever it comes, may still begin a replay.
  // `announce_binding`: the first binding's notice is shown.
  void start(bool hold_until_bound, bool announce_binding);
  // Tells whether received messages still wait for the receive loop: a quiet period does
  // not end while they do.
  void watch_backlog(std::function<bool()> has_backlog) { has_backlog_ = std::move(has_backlog); }
  // A connection has opened. A hold whose replay has not begun ends after a quiet period
  // when no binding comes: a service need not bind a thread at all.
  void connected();
  // A query went out on this connection: on a connection held for its binding, a binding
  // after it belongs to its turn, not to a replayed history.
  void on_query_sent() { query_sent_ = true; }

  bool replaying() const { return history_replay_active_; }
  // A message that belongs to the replayed history (everything while replaying but
  // "resume_complete").
  bool historical(messages::Kind kind) const {
    return history_replay_active_ && kind != messages::Kind::resume_complete;
  }

  // A thread binding, with the server's is_new: a thread that is not new replays its history
  // (asked for or not), so its binding starts the replay, unless a query went out before it on
  // a connection held for its binding; any other binding gives held input back, and a new
  // thread ends a replay.
  void on_binding(std::optional<bool> is_new);
  // True once for the binding after start-up's hold or a reconnect: that binding's notice
  // is shown.
  bool take_binding_notice();
  // A replayed message: restarts the quiet period after which the replay counts as done.
  void on_replayed(bool user_visible, bool terminal);
  // "resume_complete": the replay is over, whether or not one ran.
  void on_resume_complete();

  // Before any reconnect: input is held until the new connection's binding releases it.
  void begin_reconnect();
  // A reconnect that failed binds nothing: the prompt comes back at once.
  void abandon_reconnect();
  // Shutdown: the quiet timer goes away.
  void cancel();

  vornik::async::Event& prompt_ready() { return prompt_ready_; }

 private:
  void release();
  // No replay under way, none expected, no release timer.
  void forget_replay();
  void arm_idle_release();
  // Releases after `seconds` unless re-armed, released or cancelled first.
  void arm_release(double seconds);
  void cancel_idle_release();

  renderer::StreamRenderer& renderer_;
  const bool base_live_status_enabled_;
  vornik::async::Event prompt_ready_;
  boost::asio::any_io_executor executor_;
  bool history_replay_active_ = false;
  bool query_sent_ = false;
  // The connection was not held for its binding, and that binding has not come yet.
  bool unheld_binding_pending_ = false;
  bool binding_notice_pending_ = false;
  bool replay_user_visible_seen_ = false;
  bool replay_terminal_boundary_seen_ = false;
  // When the pending release timer was armed; a timer armed earlier does nothing.
  std::optional<double> release_armed_at_;
  std::function<bool()> has_backlog_;
  std::shared_ptr<boost::asio::steady_timer> idle_timer_;
  // Lets a timer that fires after the gate is gone do nothing.
  std::shared_ptr<ReplayGate*> self_;
};

}  // namespace vornik::pilotdeck
