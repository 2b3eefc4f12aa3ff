// Opening a WebSocket connection: resolve, connect, TLS (when given) and upgrade.
#pragma once

#include <common/ascii.hpp>
#include <common/net/connect.hpp>

#include "ws_stream.hpp"

namespace vornik::wirelet::detail {

template <class Transport>
awaitable<void> BeastWebSocket<Transport>::open(const Endpoint& ep, double timeout_seconds,
                                              const std::function<awaitable<void>(BeastWebSocket&, const Endpoint&)>& secure) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto self = shared_from_this();
  net::Deadline deadline(ex, async::seconds(timeout_seconds), [resolver, self] {
    resolver->cancel();
    self->abort();
  });
  try {
    const auto failure = co_await net::connect(beast::get_lowest_layer(ws_).socket(), *resolver, ep);
    if (deadline.expired()) throw ConnectTimeout("timed out opening the WebSocket connection");
    if (failure && failure->during_lookup)
      throw WireletError("cannot resolve the WebSocket host name: " + failure->reason());
    if (failure) throw WireletError("cannot connect to the WebSocket server: " + failure->reason());
    if (secure) co_await secure(*this, ep);
  } catch (const WireletError&) {
    if (deadline.expired()) throw ConnectTimeout("timed out opening the WebSocket connection");
    throw;
  }

  // No keep-alive pings and no idle limit: a dead connection shows when a read or send fails.
  websocket::stream_base::timeout opt{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws_.set_option(opt);
  ws_.read_message_max(MAX_FRAME_BYTES);
  // Each message goes out as one frame, whatever its size.
  ws_.auto_fragment(false);
  websocket::response_type response;
  auto [wec] = co_await ws_.async_handshake(response, ep.host_header, ep.target, tuple_awaitable);
  if (deadline.expired()) throw ConnectTimeout("timed out opening the WebSocket connection");
  if (wec == websocket::error::upgrade_declined) throw WebSocketRejected(static_cast<int>(response.result_int()));
  if (wec) throw WireletError("WebSocket handshake failed: " + describe_handshake_error(wec));
  // No subprotocol is asked for, so an answer that names one must fail the connection.
  if (response.count(beast::http::field::sec_websocket_protocol))
    throw WireletError("WebSocket handshake failed: the answer names a subprotocol that was not asked for");
  // Nor is any extension offered: one in use would change what the frames mean.
  const auto [first, last] = response.equal_range(beast::http::field::sec_websocket_extensions);
  for (auto field = first; field != last; ++field)
    if (!ascii::trim(field->value()).empty())
      throw WireletError("WebSocket handshake failed: the answer names an extension that was not asked for");
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) close_received_ = true;
  });
  ws_.next_layer().handshake_done();
  deadline.finish();
}

}  // namespace vornik::wirelet::detail
