#include "runtime/turn_completion.hpp"

#include <algorithm>
#include <stdexcept>

namespace vornik::pilotdeck {

namespace async = vornik::async;

std::string_view to_string(QueryCompletion result) {
  switch (result) {
    case QueryCompletion::completed:
      return "completed";
    case QueryCompletion::timeout:
      return "timeout";
    case QueryCompletion::idle_finish:
      return "idle_finish";
  }
  return "completed";
}

boost::asio::awaitable<QueryCompletion> wait_for_query_completion(async::Event& query_complete_event,
                                                                  QueryCompletionOptions options) {
  if (!options.saw_completion_activity) throw std::invalid_argument("saw_completion_activity is required");
  if (!options.last_activity_at) throw std::invalid_argument("last_activity_at is required");

  constexpr double POLL_STEP = 0.25;
  const double timeout = options.timeout_seconds > 0 ? options.timeout_seconds : 0.0;  // NaN too
  const double deadline = async::monotonic_seconds() + timeout;
  const bool idle_on = options.allow_idle_finish && options.idle_finish_seconds > 0;

  for (;;) {
    if (query_complete_event.is_set()) co_return QueryCompletion::completed;
    const double now = async::monotonic_seconds();
    if (now >= deadline) co_return QueryCompletion::timeout;
    if (idle_on && options.saw_completion_activity() &&
        now - options.last_activity_at() >= options.idle_finish_seconds) {
      co_return QueryCompletion::idle_finish;
    }
    // The event wakes this wait at once; the step bounds how late the clock tests run.
    co_await query_complete_event.wait_for(async::seconds(std::min(POLL_STEP, deadline - now)));
  }
}

boost::asio::awaitable<void> wait_for_interactive_turn_completion(async::Event& query_complete_event,
                                                                  async::Event& stop_event) {
  constexpr double POLL_STEP = 0.05;
  for (;;) {
    if (stop_event.is_set() || query_complete_event.is_set()) co_return;
    co_await query_complete_event.wait_for(async::seconds(POLL_STEP));
  }
}

}  // namespace vornik::pilotdeck
