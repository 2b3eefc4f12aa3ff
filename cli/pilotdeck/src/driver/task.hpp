// Coroutine tools of the driver: a task that can be cancelled and awaited, and the one way a
// failure of an awaited operation is caught while cancellation passes on.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/async.hpp"
#include "config/errors.hpp"

namespace vornik::pilotdeck {

// Runs `op` to its end: null when it succeeded, its failure otherwise. The cancellation of
// the waiting coroutine is no failure of the operation and passes on.
inline boost::asio::awaitable<std::exception_ptr> attempt(boost::asio::awaitable<void> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  co_return failure;
}

template <class T>
struct Attempted {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T>
boost::asio::awaitable<Attempted<T>> attempt(boost::asio::awaitable<T> op) {
  Attempted<T> result;
  try {
    result.value = co_await std::move(op);
  } catch (...) {
    result.failure = std::current_exception();
  }
  if (result.failure && is_cancellation(result.failure)) std::rethrow_exception(result.failure);
  co_return result;
}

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
