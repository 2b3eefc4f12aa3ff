// One open WebSocket connection, ws:// or wss://. Beast lives behind this interface:
// ws_stream.hpp holds the connection template, connection_ws.cpp and connection_wss.cpp
// instantiate it for each transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <common/async.hpp>

#include "endpoint.hpp"

namespace vornik::wirelet::detail {

using boost::asio::awaitable;

// Frames above this size end the connection instead of growing memory without bound.
inline constexpr std::size_t MAX_FRAME_BYTES = 16u * 1024 * 1024;

// The whole of a close, and any closing handshake, gets this long before the socket is dropped.
inline constexpr double CLOSE_SECONDS = 3.0;

// Receives each frame of a connection, in order.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // `data` is valid during the call only. False ends receiving at once.
  virtual bool on_frame(std::string_view data, bool binary) = 0;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  virtual ~WebSocket() = default;
  // Hands every frame to `handler` until the stream ends (one receiver at a time). Frames
  // that are already buffered are handed over in one go, without waiting in between.
  // Returns the worded reason the stream ended, or "" when the handler stopped it.
  virtual awaitable<std::string> receive(FrameHandler& handler) = 0;
  // Writes go through one ordered path; throws WireletError on a failed send.
  virtual awaitable<void> write_text(std::string text) = 0;
  // Closing handshake bounded by `limit`, then the socket is dropped. Never throws.
  virtual awaitable<void> shutdown(async::Duration limit) = 0;
  // Drops the socket at once; pending operations end with an error.
  virtual void abort() = 0;
};

// Opens `url` within `timeout_seconds` (resolve, TCP, TLS and upgrade together).
// Throws WireletError (WebSocketRejected, ConnectTimeout) with texts that never
// contain the address.
// wss:// uses the run's one TLS set-up, made on the first wss:// connect so start-up never
// loads the trust store.
awaitable<std::shared_ptr<WebSocket>> open_connection(std::string url, double timeout_seconds);

// The two transports, each in its own translation unit.
awaitable<std::shared_ptr<WebSocket>> open_plain(const Endpoint& ep, double timeout_seconds);
awaitable<std::shared_ptr<WebSocket>> open_secure(const Endpoint& ep, double timeout_seconds);

}  // namespace vornik::wirelet::detail
