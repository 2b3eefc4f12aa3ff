// ws:// connections, opening: the WebSocket stream over plain TCP.
#include "ws_stream_open.hpp"

namespace vornik::wirelet::detail {

using PlainWebSocket = BeastWebSocket<beast::tcp_stream>;

awaitable<std::shared_ptr<WebSocket>> open_plain(const Endpoint& ep, double timeout_seconds) {
  auto conn = std::make_shared<PlainWebSocket>(nullptr, co_await asio::this_coro::executor);
  const std::function<awaitable<void>(PlainWebSocket&, const Endpoint&)> no_tls;
  co_await conn->open(ep, timeout_seconds, no_tls);
  co_return conn;
}

}  // namespace vornik::wirelet::detail
