// Waiting for the end of an agent turn in the interactive shell (the one-shot query's wait
// is the turn tracker's).
#pragma once

#include <common/async.hpp>

namespace vornik::pilotdeck {

// Returns once `stop_event` or `query_complete_event` is set (tested in that order, at
// least every 0.05 s); no time limit.
boost::asio::awaitable<void> wait_for_interactive_turn_completion(vornik::async::Event& query_complete_event,
                                                                  vornik::async::Event& stop_event);

}  // namespace vornik::pilotdeck
