// The WebSocket connection over one transport (plain TCP or TLS). Its operations are
// defined in ws_stream_open.hpp (opening) and ws_stream_io.hpp (receiving, sending,
// closing) and instantiated per transport in four units (connection_ws*.cpp,
// connection_wss*.cpp), so the heavy Beast templates compile in parallel.
//
// Receiving: Beast reads one message per asynchronous operation and completes an
// operation on a message it already holds through the event loop, so a burst of small
// frames would cost one loop round (and one epoll_wait) per frame. FrameFeed sits
// between Beast and the transport: it reads the socket in large chunks, hands Beast
// whole frames only (never a byte past the end of the frame Beast is reading), and lets
// the receive task take every complete, unfragmented data frame that is already buffered
// straight from its buffer. Everything else (control frames, fragments, oversize or
// malformed frames, text that is not UTF-8, a frame not yet fully received) goes through
// Beast, which answers pings and closes and words every failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <common/net/deadline.hpp>
#include <wirelet/wirelet.hpp>

#include "connection.hpp"
#include "endpoint.hpp"
#include "utf8_fast.hpp"

namespace vornik::wirelet::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One frame header as RFC 6455 lays it out.
struct FrameHead {
  std::size_t header_bytes = 0;
  std::uint64_t payload_bytes = 0;
  bool fin = false;
  unsigned rsv = 0;
  unsigned opcode = 0;
  bool masked = false;
  bool minimal_length = true;  // the length uses the shortest form, as Beast insists
};

// The header at the start of `p`, absent while fewer bytes than the header are there.
inline std::optional<FrameHead> parse_frame_head(const unsigned char* p, std::size_t n) {
  if (n < 2) return std::nullopt;
  FrameHead h;
  h.fin = p[0] & 0x80;
  h.rsv = (p[0] >> 4) & 0x07;
  h.opcode = p[0] & 0x0F;
  h.masked = p[1] & 0x80;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t size = 2;
  if (len == 126) {
    if (n < 4) return std::nullopt;
    len = (std::uint64_t(p[2]) << 8) | p[3];
    h.minimal_length = len >= 126;
    size = 4;
  } else if (len == 127) {
    if (n < 10) return std::nullopt;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    h.minimal_length = len >= 65536 && !(len >> 63);
    size = 10;
  }
  if (h.masked) size += 4;
  if (n < size) return std::nullopt;
  h.header_bytes = size;
  h.payload_bytes = len;
  return h;
}

// The transport as Beast's next layer; see the top of this file.
template <class Next>
class FrameFeed {
 public:
  using executor_type = typename Next::executor_type;
  // Bytes asked of the socket at once: a burst of frames arrives in a few reads.
  static constexpr std::size_t READ_CHUNK = 32 * 1024;

  template <class... Args>
  explicit FrameFeed(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // From here on the bytes are WebSocket frames (the upgrade response has been read).
  void handshake_done() {
    mode_ = Mode::frames;
    left_ = 0;
  }

  // The next frame when it is whole in the buffer and Beast would only hand its payload
  // over: a final text or binary frame, unmasked, no extension bits, within the size
  // limit, and for text valid UTF-8. `payload` stays valid until the feed reads again.
  bool take_frame(std::string_view& payload, bool& binary) {
    if (mode_ != Mode::frames || left_ != 0 || in_.size() == 0) return false;
    const auto* p = static_cast<const unsigned char*>(in_.data().data());
    const std::size_t n = in_.size();
    auto head = parse_frame_head(p, n);
    if (!head || !head->fin || head->rsv || head->masked || !head->minimal_length) return false;
    if (head->opcode != 1 && head->opcode != 2) return false;
    if (head->payload_bytes > MAX_FRAME_BYTES || n - head->header_bytes < head->payload_bytes) return false;
    const auto size = static_cast<std::size_t>(head->payload_bytes);
    payload = std::string_view(reinterpret_cast<const char*>(p) + head->header_bytes, size);
    if (head->opcode == 1 && !utf8_fast::is_valid(payload)) return false;  // Beast fails it with 1007
    binary = head->opcode == 2;
    // The bytes stay where they are until the next read into the buffer.
    in_.consume(head->header_bytes + size);
    return true;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<Buffers>{this, buffers}, token,
                                                                     next_);
  }

  // Writes go to the transport as they are; only a close frame of ours is looked after. When
  // the peer is gone by the time it goes out (Beast answering the server's close, or failing
  // the connection after a fault of the peer), its send fails, and Beast would end the read
  // with that failure in place of what closed the connection. The frame counts as sent: the
  // teardown that follows meets the same gone peer and ends at once.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (mode_ == Mode::frames && out_left_ == 0 && out_tracked_) start_outgoing_frame(buffers);
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{this, buffers}, token,
                                                                      next_);
  }

  // Beast ends every closing handshake, the ones it answers or starts inside a read included,
  // by reading until the peer ends the stream (over TLS, until its close_notify), without a
  // limit of its own. A peer that goes quiet with the connection open would hold the receive
  // task for ever: past CLOSE_SECONDS the socket is dropped.
  // The teardown always counts as done: it comes after the close frames, so however it ends
  // (a peer already gone, TLS data after its close_notify) it is never why the connection
  // closed, and a failure of its own would take the place of that reason in the read.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(TeardownOp{this, role}, handler, next_);
  }

 private:
  struct TeardownOp {
    FrameFeed* feed;
    beast::role_type role;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code = {}) {
      FrameFeed& f = *feed;
      if (!started) {
        started = true;
        if (f.peer_gone_) {
          // Our close frame found no peer: nothing is left to close in order (over TLS the
          // close_notify would wait for a stream whose last write failed).
          error_code ignored;
          beast::get_lowest_layer(f.next_).socket().close(ignored);
          asio::post(f.next_.get_executor(), asio::append(std::move(self), error_code{}));
          return;
        }
        f.teardown_limit_.emplace(f.next_.get_executor(), async::seconds(CLOSE_SECONDS), [&f] {
          error_code ignored;
          beast::get_lowest_layer(f.next_).socket().close(ignored);
        });
        using beast::websocket::async_teardown;
        async_teardown(role, f.next_, std::move(self));
        return;
      }
      f.teardown_limit_.reset();
      self.complete(error_code{});
    }
  };

  enum class Mode { handshake, response_body, frames };

  template <class Buffers>
  struct WriteOp {
    FrameFeed* feed;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      FrameFeed& f = *feed;
      if (!started) {
        started = true;
        f.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (ec && f.out_close_) {
        f.peer_gone_ = true;
        ec = {};
        n = asio::buffer_size(buffers);
      }
      f.out_left_ -= std::min(n, f.out_left_);
      self.complete(ec, n);
    }
  };

  // Beast starts every frame with a write whose bytes begin with the whole header.
  template <class Buffers>
  void start_outgoing_frame(const Buffers& buffers) {
    unsigned char head[14];
    const std::size_t n = asio::buffer_copy(asio::buffer(head), buffers);
    const auto h = parse_frame_head(head, n);
    if (!h) {
      out_tracked_ = false;  // never guess where frames start
      out_close_ = false;
      return;
    }
    out_close_ = h->opcode == 8;
    const std::uint64_t total = h->header_bytes + h->payload_bytes;
    out_left_ = total > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(total);
  }

  template <class Buffers>
  struct ReadOp {
    FrameFeed* feed;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      FrameFeed& f = *feed;
      if (started) {
        f.in_.commit(n);
        if (f.ready_to_hand()) {
          self.complete({}, f.hand_over(buffers));
          return;
        }
        if (ec) {
          self.complete(ec, 0);
          return;
        }
      }
      started = true;
      if (f.ready_to_hand()) {
        // Completing inside the initiating call is not allowed: go round the loop once.
        asio::post(f.next_.get_executor(), asio::append(std::move(self), error_code{}, std::size_t{0}));
        return;
      }
      f.next_.async_read_some(f.in_.prepare(READ_CHUNK), std::move(self));
    }
  };

  // Bytes can go to Beast now: some are buffered and, at a frame boundary, the whole
  // header is there (so the end of the frame is known).
  bool ready_to_hand() const {
    if (in_.size() == 0) return false;
    if (mode_ != Mode::frames || left_ != 0) return true;
    return parse_frame_head(static_cast<const unsigned char*>(in_.data().data()), in_.size()).has_value();
  }

  // Copies into Beast's buffers no further than the end of the current frame (or of the
  // upgrade response's header), so Beast never holds bytes the fast path could skip.
  template <class Buffers>
  std::size_t hand_over(const Buffers& buffers) {
    const auto* p = static_cast<const unsigned char*>(in_.data().data());
    std::size_t limit = in_.size();
    if (mode_ == Mode::handshake) {
      for (std::size_t i = 0; i < limit; ++i) {
        static constexpr char terminator[] = "\r\n\r\n";
        matched_ = p[i] == terminator[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
        if (matched_ == 4) {
          limit = i + 1;
          mode_ = Mode::response_body;  // anything after it belongs to a refusal's body
          break;
        }
      }
    } else if (mode_ == Mode::frames) {
      if (left_ == 0) {
        auto head = parse_frame_head(p, limit);  // complete: ready_to_hand checked it
        if (head->payload_bytes >> 63) {
          // A 64-bit length must keep its top bit clear. Beast takes such a length for an
          // oversize message (1009); cleared, it is a length in a longer form than needed,
          // which Beast fails as the protocol error it is (1002).
          std::memset(static_cast<unsigned char*>(in_.data().data()) + 2, 0, 8);
          head = parse_frame_head(p, limit);
        }
        const std::uint64_t total = head->header_bytes + head->payload_bytes;
        left_ = total < head->payload_bytes || total > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(total);
      }
      limit = std::min(limit, left_);
    }
    const std::size_t n = asio::buffer_copy(buffers, in_.data(), limit);
    in_.consume(n);
    if (mode_ == Mode::frames && left_ != SIZE_MAX) left_ -= n;
    return n;
  }

  Next next_;
  beast::flat_buffer in_;
  Mode mode_ = Mode::handshake;
  unsigned matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  std::size_t left_ = 0;  // bytes of the current frame not yet handed to Beast
  std::size_t out_left_ = 0;  // bytes of the frame being sent not yet written
  bool out_close_ = false;    // the frame being sent is a close
  bool out_tracked_ = true;   // where outgoing frames start is known
  bool peer_gone_ = false;    // a close frame of ours could not be sent
  std::optional<net::Deadline> teardown_limit_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameFeed<Next>& feed, Handler&& handler) {
  feed.async_teardown(role, std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, FrameFeed<Next>& feed, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, feed.next_layer(), ec);
}

// The worded reason a read ended; the close reason is the server's own text.
std::string describe_read_error(const error_code& ec, const websocket::close_reason& reason);

// The worded reason an upgrade failed.
std::string describe_handshake_error(const error_code& ec);

// A WebSocket connection over `Transport` (beast::tcp_stream, or a TLS stream over it).
// `keep` is held as long as the stream (the TLS context the stream refers to).
template <class Transport>
class BeastWebSocket final : public WebSocket {
 public:
  template <class... Args>
  explicit BeastWebSocket(std::shared_ptr<const void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {}

  Transport& transport() { return ws_.next_layer().next_layer(); }

  // Resolve, TCP connect, `secure` (the TLS handshake, if any) and upgrade, all within
  // `timeout_seconds`. Defined in ws_stream_open.hpp.
  awaitable<void> open(const Endpoint& ep, double timeout_seconds,
                       const std::function<awaitable<void>(BeastWebSocket&, const Endpoint&)>& secure);

  // Defined in ws_stream_io.hpp.
  awaitable<std::string> receive(FrameHandler& handler) override;
  awaitable<void> write_text(std::string text) override;
  awaitable<void> shutdown(async::Duration limit) override;

  void abort() override {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  static constexpr std::size_t KEEP_BUFFER_BYTES = 1024 * 1024;

  std::shared_ptr<const void> keep_;
  websocket::stream<FrameFeed<Transport>> ws_;
  // Set once the server's close frame is in: from then on the connection ends with that close,
  // whatever answering it meets (a peer that has already gone, a send of ours it breaks off).
  bool close_received_ = false;
  beast::flat_buffer message_;
  async::OrderedLock lock_;  // the single write slot of the Beast stream
};

}  // namespace vornik::wirelet::detail
