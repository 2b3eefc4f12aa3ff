// Opening a WebSocket connection: resolve, connect, TLS (when given) and upgrade.
#pragma once

#include "ws_stream.hpp"

namespace vornik::wirelet::detail {

template <class Transport>
awaitable<void> WsConnection<Transport>::open(const Endpoint& ep, double timeout_seconds,
                                              const std::function<awaitable<void>(WsConnection&, const Endpoint&)>& secure) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  Deadline deadline(ex, async::seconds(timeout_seconds), shared_from_this(), [resolver] { resolver->cancel(); });
  auto fail = [&](const char* what, const error_code& ec) {
    if (deadline.expired()) throw ConnectTimeout("timed out opening the WebSocket connection");
    throw WireletError(std::string(what) + ": " + ec.message());
  };
  try {
    error_code cec;
    if (ep.host_is_ip) {
      // An address needs no resolver (and so no resolver thread).
      const tcp::endpoint target(asio::ip::make_address(ep.host), static_cast<unsigned short>(std::stoul(ep.port)));
      std::tie(cec) = co_await beast::get_lowest_layer(ws_).async_connect(target, tuple_awaitable);
    } else {
      auto [rec, results] = co_await resolver->async_resolve(ep.host, ep.port, tuple_awaitable);
      if (rec) fail("cannot resolve the WebSocket host name", rec);
      if (deadline.expired()) fail("", rec);
      std::tie(cec, std::ignore) = co_await beast::get_lowest_layer(ws_).async_connect(results, tuple_awaitable);
    }
    if (cec || deadline.expired()) fail("cannot connect to the WebSocket server", cec);
    // Small frames go out at once: with Nagle's algorithm the close frame behind a terminate
    // waits for the peer's delayed acknowledgement (about 40 ms).
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if (secure) co_await secure(*this, ep);
  } catch (const WireletError&) {
    if (deadline.expired()) throw ConnectTimeout("timed out opening the WebSocket connection");
    throw;
  }

  // No keep-alive pings and no idle limit: a dead connection shows when a read or send fails.
  websocket::stream_base::timeout opt{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws_.set_option(opt);
  ws_.read_message_max(MAX_FRAME_BYTES);
  websocket::response_type response;
  auto [wec] = co_await ws_.async_handshake(response, ep.host_header, ep.target, tuple_awaitable);
  if (wec) {
    if (wec == websocket::error::upgrade_declined && !deadline.expired())
      throw WebSocketRejected(static_cast<int>(response.result_int()));
    fail("WebSocket handshake failed", wec);
  }
  ws_.next_layer().handshake_done();
  deadline.finish();
}

}  // namespace vornik::wirelet::detail
