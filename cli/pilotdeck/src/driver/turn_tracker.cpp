#include "driver/turn_tracker.hpp"

#include <algorithm>

namespace vornik::pilotdeck {

TurnTracker::TurnTracker(boost::asio::any_io_executor executor)
    : ended_(executor), wake_(std::move(executor)), last_activity_ts_(vornik::async::monotonic_seconds()) {}

void TurnTracker::prepare() {
  ended_.clear();
  lost_connection_.reset();
}

void TurnTracker::started() { in_progress_ = true; }

void TurnTracker::end(End why, std::string detail) {
  if (why == End::connection_lost && in_progress_) lost_connection_ = std::move(detail);
  in_progress_ = false;
  ended_.set();
  wake_.set();
}

void TurnTracker::note_activity(double loop_time) {
  // The first activity starts the idle deadline; later ones only move it, and the wait
  // finds the moved deadline when it wakes at the old one.
  if (!saw_completion_activity_) wake_.set();
  saw_completion_activity_ = true;
  last_activity_ts_ = loop_time;
}

boost::asio::awaitable<QueryCompletion> TurnTracker::wait_one_shot(double timeout_seconds, double idle_finish_seconds,
                                                                   bool allow_idle_finish) {
  const double timeout = timeout_seconds > 0 ? timeout_seconds : 0.0;  // NaN too
  const double deadline = vornik::async::monotonic_seconds() + timeout;
  const bool idle_on = allow_idle_finish && idle_finish_seconds > 0;
  for (;;) {
    if (ended_.is_set()) co_return QueryCompletion::completed;
    const double now = vornik::async::monotonic_seconds();
    if (now >= deadline) co_return QueryCompletion::timeout;
    double wake_at = deadline;
    if (idle_on && saw_completion_activity_) {
      const double idle_at = last_activity_ts_ + idle_finish_seconds;
      if (now >= idle_at) co_return QueryCompletion::idle_finish;
      wake_at = std::min(wake_at, idle_at);
    }
    wake_.clear();
    co_await wake_.wait_for(vornik::async::seconds(wake_at - now));
  }
}

}  // namespace vornik::pilotdeck
