// The interactive shell's input loop: the hook the interactive road runs next to the
// receive loop. It ends when it finds `stop_event` set, at end of input (setting
// `stop_event` itself), or when cancelled.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "driver/run_state.hpp"

namespace vornik::pilotdeck {

// Hands the run state to the shell's input loop (shell/input_loop.hpp).
boost::asio::awaitable<void> input_loop(std::shared_ptr<RunState> state);

}  // namespace vornik::pilotdeck
