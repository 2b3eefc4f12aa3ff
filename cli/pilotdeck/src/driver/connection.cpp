#include "driver/connection.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

namespace vornik::pilotdeck {

Connection::Connection(boost::asio::any_io_executor executor, wirelet::AgentWsV3Client& client, TurnTracker& turn,
                       ReplayGate& gate, renderer::StreamRenderer& renderer)
    : client_(client), turn_(turn), gate_(gate), renderer_(renderer), settled_(std::move(executor)) {
  settled_.set();
}

void Connection::prepare(bool expect_history) {
  settled_.clear();
  turn_.end(TurnTracker::End::reconnect);
  renderer_.stop_thinking_status();
  gate_.begin_reconnect(expect_history);
}

boost::asio::awaitable<void> Connection::reconnect(bool new_thread, std::optional<std::string> thread_id) {
  std::exception_ptr failure;
  try {
    auto op = client_.reconnect(new_thread, std::move(thread_id));
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  settled_.set();
  if (failure) {
    gate_.abandon_reconnect();
    std::rethrow_exception(failure);
  }
}

boost::asio::awaitable<void> Connection::wait_settled() {
  while (!settled_.is_set()) co_await settled_.wait();
}

}  // namespace vornik::pilotdeck
