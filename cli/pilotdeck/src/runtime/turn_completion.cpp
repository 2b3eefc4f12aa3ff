/*
 * Suspends an interactive turn until it completes or is stopped, polling both events.
 */
#include "runtime/turn_completion.hpp"

namespace vornik::pilotdeck {

namespace async = vornik::async;

boost::asio::awaitable<void> wait_for_interactive_turn_completion(async::Event& query_complete_event,
                                                                  async::Event& stop_event) {
  constexpr double POLL_STEP = 0.05;
  for (;;) {
    if (stop_event.is_set() || query_complete_event.is_set()) co_return;
    // Waits only on completion; the 0.05 s time-out lets a set stop_event be noticed.
    co_await query_complete_event.wait_for(async::seconds(POLL_STEP));
  }
}

}  // namespace vornik::pilotdeck
