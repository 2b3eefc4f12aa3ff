// A coroutine started on the loop that can be cancelled and awaited.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/async.hpp"
#include "config/errors.hpp"

namespace vornik::pilotdeck {

class Task {
 public:
  static std::shared_ptr<Task> spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> op) {
    auto task = std::make_shared<Task>(executor);
    auto on_done = [task](std::exception_ptr e) {
      if (e && !is_cancellation(e)) task->error = e;
      task->done_event.set();
    };
    boost::asio::co_spawn(executor, std::move(op),
                          boost::asio::bind_cancellation_slot(task->signal.slot(), std::move(on_done)));
    return task;
  }
  explicit Task(boost::asio::any_io_executor executor) : done_event(std::move(executor)) {}

  bool done() const { return done_event.is_set(); }
  // Asks the coroutine to stop at its current wait.
  void cancel() {
    if (!done()) signal.emit(boost::asio::cancellation_type::terminal);
  }
  // Waits until the coroutine has ended, whatever the way.
  boost::asio::awaitable<void> join() { co_await done_event.wait(); }

  // The failure it ended with, other than cancellation; null otherwise.
  std::exception_ptr error;
  boost::asio::cancellation_signal signal;
  vornik::async::Event done_event;
};

}  // namespace vornik::pilotdeck
