// Waiting for the end of an agent turn: the one-shot query's wait (completion,
// time-out or idle finish) and the interactive shell's wait.
#pragma once

#include <functional>
#include <string_view>

#include <common/async.hpp>

namespace vornik::pilotdeck {

enum class QueryCompletion { completed, timeout, idle_finish };

// "completed", "timeout" or "idle_finish".
std::string_view to_string(QueryCompletion result);

struct QueryCompletionOptions {
  double timeout_seconds = 0.0;      // <= 0 or NaN: no time at all
  double idle_finish_seconds = 0.0;  // <= 0: idle finishing off
  bool allow_idle_finish = false;
  // Both required (std::invalid_argument naming the missing one). Called only while
  // idle finishing is on, and `last_activity_at` only after `saw_completion_activity`
  // returned true. Times are vornik::async::monotonic_seconds() readings.
  std::function<bool()> saw_completion_activity;
  std::function<double()> last_activity_at;
};

// Checks, in this order and at least every 0.25 s until one holds: the event is set
// ("completed"); the time-out has passed ("timeout"); idle finishing is allowed and on,
// activity was seen and nothing happened for idle_finish_seconds since the last activity
// ("idle_finish"). Wakes at once when the event is set. Neither sets nor clears the event.
boost::asio::awaitable<QueryCompletion> wait_for_query_completion(vornik::async::Event& query_complete_event,
                                                                  QueryCompletionOptions options);

// Returns once `stop_event` or `query_complete_event` is set (tested in that order, at
// least every 0.05 s); no time limit.
boost::asio::awaitable<void> wait_for_interactive_turn_completion(vornik::async::Event& query_complete_event,
                                                                  vornik::async::Event& stop_event);

}  // namespace vornik::pilotdeck
