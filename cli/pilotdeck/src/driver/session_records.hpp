// The saved-sessions file, kept up to date without holding the event loop: every change is
// written on a worker, one after another in the order it was asked for, and the session
// waits for them all before it ends, so no record is lost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"
#include "driver/workspace.hpp"
#include "memlog/memlog.hpp"

namespace vornik::pilotdeck {

class SessionRecords {
 public:
  // `warn` is told (on the loop) about a change the store could not make.
  SessionRecords(boost::asio::any_io_executor executor, boost::asio::thread_pool& workers,
                 memlog::VornikMemlog& store, Workspace& workspace, std::function<void(std::string_view)> warn);
  ~SessionRecords();
  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;

  // A thread the server bound: recorded with the working folder and its git branch.
  void record_thread(memlog::SessionUpsert record);
  // A conversation title for a thread.
  void record_title(std::string thread_id, std::string title);
  // Returns once every change asked for so far has been written (or has failed).
  boost::asio::awaitable<void> drain();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vornik::pilotdeck
