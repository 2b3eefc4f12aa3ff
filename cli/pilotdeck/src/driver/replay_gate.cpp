#include "driver/replay_gate.hpp"

#include <utility>

#include "driver/constants.hpp"

namespace vornik::pilotdeck {

ReplayGate::ReplayGate(boost::asio::any_io_executor executor, renderer::StreamRenderer& renderer,
                       bool base_live_status_enabled)
    : renderer_(renderer),
      base_live_status_enabled_(base_live_status_enabled),
      prompt_ready_(executor),
      executor_(std::move(executor)),
      self_(std::make_shared<ReplayGate*>(this)) {}

ReplayGate::~ReplayGate() {
  *self_ = nullptr;
  cancel_idle_release();
}

void ReplayGate::start(bool hold_until_bound, bool announce_binding) {
  binding_notice_pending_ = announce_binding;
  unheld_binding_pending_ = !hold_until_bound;
  if (hold_until_bound) {
    prompt_ready_.clear();
  } else {
    prompt_ready_.set();
  }
}

void ReplayGate::connected() {
  if (prompt_ready_.is_set() || history_replay_active_) return;
  arm_release(PROMPT_SHELL_REPLAY_IDLE_SECONDS);
}

void ReplayGate::on_binding(std::optional<bool> is_new) {
  // A run that asks for no thread does not wait for a binding (a service that binds only on
  // the first query would delay every first query), so the connection's first binding,
  // whenever it comes, is what tells that the service opened a thread with history. On a
  // connection held for its binding and released without one, a binding that follows a query
  // is that query's.
  const bool first_unheld = std::exchange(unheld_binding_pending_, false);
  if (history_replay_active_) {
    if (is_new == true) release();
    return;
  }
  if (is_new == false && (first_unheld || !query_sent_)) {
    history_replay_active_ = true;
    replay_user_visible_seen_ = false;
    replay_terminal_boundary_seen_ = false;
    prompt_ready_.clear();
    renderer_.set_live_status_enabled(false);
    // A service may pause between the binding and the history: the quiet periods start
    // with the first replayed message. A thread with no history and a service that sends
    // no "resume_complete" still gets the prompt back after this longer wait.
    arm_release(REPLAY_START_WAIT_SECONDS);
    return;
  }
  // Held for this binding (at start or after a reconnect): no history follows, and the
  // service need not send "resume_complete".
  if (!prompt_ready_.is_set()) release();
}

bool ReplayGate::take_binding_notice() {
  bool pending = binding_notice_pending_;
  binding_notice_pending_ = false;
  return pending;
}

void ReplayGate::on_replayed(bool user_visible, bool terminal) {
  if (user_visible) replay_user_visible_seen_ = true;
  if (terminal) replay_terminal_boundary_seen_ = true;
  arm_idle_release();
}

void ReplayGate::on_resume_complete() {
  release();
  binding_notice_pending_ = false;
}

void ReplayGate::begin_reconnect() {
  binding_notice_pending_ = true;
  forget_replay();
  query_sent_ = false;
  unheld_binding_pending_ = false;
  prompt_ready_.clear();
  renderer_.begin_historical_replay();
  renderer_.set_live_status_enabled(false);
}

void ReplayGate::abandon_reconnect() {
  binding_notice_pending_ = false;
  release();
}

void ReplayGate::cancel() { cancel_idle_release(); }

void ReplayGate::forget_replay() {
  cancel_idle_release();
  history_replay_active_ = false;
  replay_user_visible_seen_ = false;
  replay_terminal_boundary_seen_ = false;
  release_armed_at_.reset();
}

void ReplayGate::release() {
  forget_replay();
  renderer_.flush_pending_historical_asks();
  prompt_ready_.set();
  renderer_.set_live_status_enabled(base_live_status_enabled_);
}

void ReplayGate::arm_idle_release() {
  if (!history_replay_active_) return;
  arm_release((replay_user_visible_seen_ && !replay_terminal_boundary_seen_) ? PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS
                                                                              : PROMPT_SHELL_REPLAY_IDLE_SECONDS);
}

void ReplayGate::arm_release(double seconds) {
  const double armed_at = vornik::async::monotonic_seconds();
  release_armed_at_ = armed_at;
  cancel_idle_release();
  idle_timer_ = std::make_shared<boost::asio::steady_timer>(executor_, vornik::async::seconds(seconds));
  std::weak_ptr<ReplayGate*> weak = self_;
  idle_timer_->async_wait([weak, armed_at, seconds](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: ends without a trace
    auto self = weak.lock();
    if (!self || !*self) return;
    ReplayGate& gate = **self;
    // A newer timer took over, or the hold was released already.
    if (!gate.release_armed_at_ || *gate.release_armed_at_ != armed_at || gate.prompt_ready_.is_set()) return;
    // Messages received but not yet handled are not quiet: a busy loop must not end the
    // replay before it has seen them.
    if (gate.has_backlog_ && gate.has_backlog_()) {
      gate.arm_release(seconds);
      return;
    }
    gate.idle_timer_.reset();
    gate.release();
  });
}

void ReplayGate::cancel_idle_release() {
  if (idle_timer_) idle_timer_->cancel();
  idle_timer_.reset();
}

}  // namespace vornik::pilotdeck
