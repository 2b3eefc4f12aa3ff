#include "driver/turn_tracker.hpp"

namespace vornik::pilotdeck {

TurnTracker::TurnTracker(boost::asio::any_io_executor executor)
    : ended_(std::move(executor)), last_activity_ts_(vornik::async::monotonic_seconds()) {}

void TurnTracker::prepare() {
  ended_.clear();
  lost_connection_.reset();
}

void TurnTracker::started() { in_progress_ = true; }

void TurnTracker::end(End why, std::string detail) {
  if (why == End::connection_lost && in_progress_) lost_connection_ = std::move(detail);
  in_progress_ = false;
  ended_.set();
}

void TurnTracker::note_activity(double loop_time) {
  saw_completion_activity_ = true;
  last_activity_ts_ = loop_time;
}

}  // namespace vornik::pilotdeck
