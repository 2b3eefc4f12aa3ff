// The interactive shell's side of a session: the prompt, shell commands, and a turn for
// every other line.
#pragma once

#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "driver/ports.hpp"
#include "driver/run_context.hpp"
#include "driver/turn.hpp"

namespace vornik::pilotdeck {

class InputLoop {
 public:
  struct Parts {
    const RunContext& run;
    Frontend& frontend;
    Turn& turn;
    // Held while a thread's history is replayed; null: the prompt never waits.
    vornik::async::Event* prompt_ready = nullptr;
    // Clear while a question of the agent is open; null: the prompt never waits for one.
    vornik::async::Event* no_question = nullptr;
    std::function<InteractivePromptState()> prompt_state;
    // Ctrl+C read at the prompt counts as one press of the program's handler.
    std::function<void()> on_interrupt;
    // A failure of a command or a query line that the loop goes on after.
    std::function<void(std::exception_ptr)> report;
  };
  explicit InputLoop(Parts parts) : p_(std::move(parts)) {}

  // Runs until stop is found set, end of input (which sets it), or cancellation.
  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<void> run_line(std::string line);
  boost::asio::awaitable<void> command_or_turn(std::string line);
  // The event the prompt waits for now, or null when it may open.
  vornik::async::Event* holding_event() const;

  Parts p_;
};

}  // namespace vornik::pilotdeck
