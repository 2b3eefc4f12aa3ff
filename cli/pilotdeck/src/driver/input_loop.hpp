// The interactive shell's input loop: the hook the interactive road runs next to the
// receive loop. It ends when it finds `stop_event` set, at end of input (setting
// `stop_event` itself), or when cancelled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "driver/run_state.hpp"

namespace vornik::pilotdeck {

boost::asio::awaitable<void> input_loop(std::shared_ptr<RunState> state);

// The plain line reader on a thread of its own (SIGINT blocked there): the line, or
// nothing at end of input. A read still waiting when the run ends is abandoned.
boost::asio::awaitable<std::optional<std::string>> read_plain_line(std::string prompt,
                                                                   std::optional<std::string> placeholder);

// Sends one query of the shell with the queued attachments and waits for the end of the
// turn. A failed upload prints "failed to upload attachments: ..." and sends nothing
// (the attachments stay queued); false then.
boost::asio::awaitable<bool> send_shell_query(std::shared_ptr<RunState> state, std::string line);

}  // namespace vornik::pilotdeck
