#include "driver/turn_tracker.hpp"

#include <algorithm>

namespace vornik::pilotdeck {

TurnTracker::TurnTracker(boost::asio::any_io_executor executor)
    : ended_(executor),
      wake_(executor),
      no_question_(executor),
      own_turn_ended_(std::move(executor)),
      last_activity_ts_(vornik::async::monotonic_seconds()) {
  no_question_.set();
}

void TurnTracker::prepare() {
  ended_.clear();
  lost_connection_.reset();
}

void TurnTracker::started() {
  in_progress_ = true;
  own_turn_ = false;
  own_turn_ended_.set();
}

void TurnTracker::end(TurnEnd why, std::string detail) {
  // The agent's own turn had no answer of this run's to cut off.
  if (why == TurnEnd::connection_lost && in_progress_ && !own_turn_) lost_connection_ = std::move(detail);
  in_progress_ = false;
  own_turn_ = false;
  own_turn_ended_.set();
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

TurnTracker::Question::Question(TurnTracker& turn) : turn_(turn), own_turn_(!turn.in_progress_) {
  // Running, so that Ctrl+C interrupts it; the end of the previous turn still counts for
  // whoever has not seen it yet.
  if (own_turn_) {
    turn_.in_progress_ = true;
    turn_.own_turn_ = true;
    turn_.own_turn_ended_.clear();
  }
  turn_.no_question_.clear();
}

TurnTracker::Question::~Question() {
  turn_.no_question_.set();
  // The agent's quiet spell counts from the answer, however long the person took.
  if (own_turn_ && turn_.own_turn_) turn_.touch(vornik::async::monotonic_seconds());
}

boost::asio::awaitable<bool> TurnTracker::wait_for_agent(double quiet_seconds, double deadline) {
  for (;;) {
    const double now = vornik::async::monotonic_seconds();
    vornik::async::Event* event = nullptr;
    double until = deadline;
    if (!no_question_.is_set()) {
      event = &no_question_;
    } else if (in_progress_ && own_turn_ && now < last_activity_ts_ + quiet_seconds) {
      // Activity moves the quiet spell's end; the wait finds it moved when it wakes.
      event = &own_turn_ended_;
      until = std::min(deadline, last_activity_ts_ + quiet_seconds);
    } else {
      co_return true;
    }
    if (now >= deadline) co_return false;
    co_await event->wait_for(vornik::async::seconds(until - now));
  }
}

boost::asio::awaitable<TurnEnd> TurnTracker::wait_one_shot(double timeout_seconds, double idle_finish_seconds,
                                                           bool allow_idle_finish) {
  const double timeout = timeout_seconds > 0 ? timeout_seconds : 0.0;  // NaN too
  const double deadline = vornik::async::monotonic_seconds() + timeout;
  const bool idle_on = allow_idle_finish && idle_finish_seconds > 0;
  for (;;) {
    if (ended_.is_set()) co_return TurnEnd::completed;
    const double now = vornik::async::monotonic_seconds();
    if (now >= deadline) co_return TurnEnd::timeout;
    double wake_at = deadline;
    if (idle_on && saw_completion_activity_) {
      const double idle_at = last_activity_ts_ + idle_finish_seconds;
      if (now >= idle_at) co_return TurnEnd::idle_finish;
      wake_at = std::min(wake_at, idle_at);
    }
    wake_.clear();
    co_await wake_.wait_for(vornik::async::seconds(wake_at - now));
  }
}

}  // namespace vornik::pilotdeck
