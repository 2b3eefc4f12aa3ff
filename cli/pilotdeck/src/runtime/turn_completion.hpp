// Waiting for the end of an agent turn: the results of the one-shot query's wait (the turn
// tracker runs it) and the interactive shell's wait.
#pragma once

#include <string_view>

#include <common/async.hpp>

namespace vornik::pilotdeck {

enum class QueryCompletion { completed, timeout, idle_finish };

// "completed", "timeout" or "idle_finish".
std::string_view to_string(QueryCompletion result);

// Returns once `stop_event` or `query_complete_event` is set (tested in that order, at
// least every 0.05 s); no time limit.
boost::asio::awaitable<void> wait_for_interactive_turn_completion(vornik::async::Event& query_complete_event,
                                                                  vornik::async::Event& stop_event);

}  // namespace vornik::pilotdeck
