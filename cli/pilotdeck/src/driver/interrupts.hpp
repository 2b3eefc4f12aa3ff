// Ctrl+C during a session: the first press interrupts the running turn (or says none runs),
// a second press within 2 seconds ends the program.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/async.hpp"
#include "driver/connection.hpp"
#include "driver/run_context.hpp"
#include "driver/turn_tracker.hpp"

namespace vornik::pilotdeck {

class InterruptHandler {
 public:
  struct Parts {
    const RunContext& run;
    TurnTracker& turn;
    AgentConnection& connection;
    // Told first, so that a plain prompt waiting for a line gives up.
    std::function<void()> on_press;
    // Asked next: true when the press stopped what the frontend runs (a /upgrade), which then
    // says so itself; the press interrupts no turn, though a second one still ends the program.
    std::function<bool()> take_press = {};
  };
  explicit InterruptHandler(Parts parts);
  virtual ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  // Takes SIGINT on the event loop for as long as this object lives.
  void install();
  // One press (the signal, or Ctrl+C read as a key by the line editor).
  void press();

 protected:
  // A press first clears the live thinking status.
  virtual void clear_status();
  // Whether a first press has a running turn to interrupt; without one it only says so.
  virtual bool turn_to_interrupt() const;

 private:
  void arm();
  // Sends one short message in a task nobody awaits; a failure to send is dropped.
  void send_unawaited(bool terminate);

  Parts p_;
  double last_press_ = 0.0;  // wall clock
  std::shared_ptr<boost::asio::signal_set> signals_;
  std::shared_ptr<InterruptHandler*> self_;
};

}  // namespace vornik::pilotdeck
