// One open WebSocket connection, ws:// or wss://. Beast lives behind this
// interface in connection.cpp only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <common/async.hpp>

namespace vornik::wirelet::detail {

using boost::asio::awaitable;

// Frames above this size end the connection instead of growing memory without bound.
inline constexpr std::size_t MAX_FRAME_BYTES = 16u * 1024 * 1024;

struct Frame {
  std::string data;
  bool binary = false;
};

// Either a frame or the worded reason the stream ended.
struct ReadOutcome {
  std::optional<Frame> frame;
  std::string error;
};

// The TLS context, made on the first wss:// connect so start-up never loads the CA store.
struct TlsState;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // One reader at a time (the receive task).
  virtual awaitable<ReadOutcome> read() = 0;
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
awaitable<std::shared_ptr<Connection>> open_connection(std::string url, double timeout_seconds,
                                                       std::shared_ptr<TlsState>& tls);

}  // namespace vornik::wirelet::detail
