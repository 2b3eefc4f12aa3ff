// The saved-sessions file, kept up to date without holding the event loop: changes are
// written on a worker in the order they were asked for, those asked for during a write
// together in the next one; a change that repeats the one before it is not written again,
// and one for the same record as the change queued just before replaces it. The session
// waits a bounded time for the writes before it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"
#include "driver/constants.hpp"
#include "driver/workspace.hpp"
#include "memlog/memlog.hpp"

namespace vornik::pilotdeck {

class SessionRecords {
 public:
  // `warn` is told (on the loop) about a change the store could not make. No text the store
  // keeps shows one of `secrets()` (text::mask_secrets), except the thread id, address and user
  // the saved sessions are found by.
  SessionRecords(boost::asio::any_io_executor executor, boost::asio::thread_pool& workers,
                 memlog::VornikMemlog& store, Workspace& workspace, std::function<void(std::string_view)> warn,
                 std::function<std::vector<std::string>()> secrets = {});
  ~SessionRecords();
  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;

  // A thread the server bound: recorded with the working folder and its git branch. An id
  // the store does not keep (past its bound) is refused with one warning per run.
  void record_thread(memlog::SessionUpsert record);
  // A conversation title for a thread.
  void record_title(std::string thread_id, std::string title);
  // Returns once every change asked for so far has been written (or has failed), or after
  // `max_seconds`: the changes not yet started are then given up, with a warning.
  boost::asio::awaitable<void> drain(double max_seconds = SAVED_SESSIONS_WRITE_WAIT_SECONDS);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vornik::pilotdeck
