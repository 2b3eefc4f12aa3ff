// Receiving, sending and closing on an open WebSocket connection.
#pragma once

#include "ws_stream.hpp"

namespace vornik::wirelet::detail {

template <class Transport>
awaitable<std::string> BeastWebSocket<Transport>::receive(FrameHandler& handler) {
  auto self = shared_from_this();
  auto& feed = ws_.next_layer();
  for (;;) {
    std::string_view payload;
    bool binary = false;
    while (feed.take_frame(payload, binary))
      if (!handler.on_frame(payload, binary)) co_return std::string();
    message_.clear();
    auto [ec, n] = co_await ws_.async_read(message_, tuple_awaitable);
    if (ec) co_return describe_read_error(close_received_ ? websocket::error::closed : ec, ws_.reason());
    const auto data = message_.cdata();
    if (!handler.on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()), !ws_.got_text()))
      co_return std::string();
    // A large message leaves a large buffer behind; do not keep it for the whole session.
    if (message_.capacity() > KEEP_BUFFER_BYTES) message_ = beast::flat_buffer();
  }
}

template <class Transport>
awaitable<void> BeastWebSocket<Transport>::write_text(std::string text) {
  auto self = shared_from_this();
  auto guard = co_await lock_.acquire();
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
  if (ec) throw WireletError("WebSocket send failed: " + ec.message());
}

template <class Transport>
awaitable<void> BeastWebSocket<Transport>::shutdown(async::Duration limit) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  {
    // The deadline also covers waiting for a sender that is stuck on a dead peer.
    net::Deadline deadline(ex, limit, [self] { self->abort(); });
    try {
      auto guard = co_await lock_.acquire();
      if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
    } catch (const std::exception&) {
    }
  }
  abort();
}

}  // namespace vornik::wirelet::detail
