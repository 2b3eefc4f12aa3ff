// The one way an operation on a socket is bounded: a timer beside the work that, when it
// runs out, runs an action that makes the pending operation fail (closing the socket,
// cancelling a lookup) and remembers that the time ran out. It bounds what a socket's own
// expiry cannot: a name lookup, or a wait for a lock in front of a write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vornik::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(ex, std::move(on_expiry))) {}
  // Armed at once for `limit` from now.
  Deadline(const boost::asio::any_io_executor& ex, Clock::duration limit, std::function<void()> on_expiry)
      : Deadline(ex, std::move(on_expiry)) {
    arm(Clock::now() + limit);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { finish(); }

  // (Re)sets the time the pending work must end by.
  void arm(Clock::time_point until) {
    const unsigned generation = ++state_->generation;
    state_->timer.expires_at(until);
    state_->timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (ec || state->finished || generation != state->generation) return;
      state->expired = true;
      if (state->on_expiry) state->on_expiry();
    });
  }

  bool expired() const { return state_->expired; }

  void finish() {
    state_->finished = true;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, std::function<void()> action)
        : timer(ex), on_expiry(std::move(action)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    unsigned generation = 0;
    bool expired = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vornik::net
