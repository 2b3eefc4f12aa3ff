#include "connection.hpp"

#include <deque>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <wirelet/wirelet.hpp>

namespace vornik::wirelet::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TlsState {
  TlsState() : ctx(ssl::context::tls_client) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  }
  ssl::context ctx;
};

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
  bool secure = false;
  std::string host;         // for resolving and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
  bool host_is_ip = false;
};

Endpoint parse_endpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw WireletError("invalid WebSocket base URL");
  const auto& u = *parsed;
  Endpoint ep;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    ep.secure = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    ep.secure = true;
  } else {
    throw WireletError("unsupported WebSocket URL scheme \"" + std::string(u.scheme()) +
                       "\" (expected ws or wss)");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      ep.host = u.host_ipv4_address().to_string();
      ep.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      ep.host = u.host_ipv6_address().to_string();
      ep.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      ep.host = u.host_name();
      break;
    default:
      throw WireletError("WebSocket base URL has no host name");
  }
  if (ep.host.empty()) throw WireletError("WebSocket base URL has no host name");
  ep.port = u.has_port() ? std::string(u.port()) : (ep.secure ? "443" : "80");
  ep.host_header = std::string(u.encoded_host_and_port());
  ep.target = std::string(u.encoded_target());
  if (ep.target.empty() || ep.target.front() != '/') ep.target.insert(0, "/");
  return ep;
}

// Hands the single write slot of a Beast stream to one sender at a time, in call order.
class WriteLock {
 public:
  class Guard {
   public:
    explicit Guard(WriteLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    WriteLock* lock_;
  };

  awaitable<Guard> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(tuple_awaitable);
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, async::Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void release() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the slot passes on without being freed
    next->timer.cancel();
  }

  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Runs a timer beside a phase of work; on expiry it drops the socket so the
// pending operation fails, and remembers that the time ran out.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, async::Duration limit, std::shared_ptr<Connection> conn,
           std::function<void()> extra = {})
      : state_(std::make_shared<State>(ex, limit)) {
    state_->timer.async_wait([state = state_, conn = std::move(conn), extra = std::move(extra)](error_code ec) {
      if (ec || state->finished) return;
      state->expired = true;
      if (extra) extra();
      conn->abort();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { finish(); }

  bool expired() const { return state_->expired; }
  void finish() {
    state_->finished = true;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& ex, async::Duration limit) : timer(ex, limit) {}
    asio::steady_timer timer;
    bool expired = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

std::string describe_read_error(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::string text = "connection closed by server: " + std::to_string(static_cast<unsigned>(reason.code));
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    return text;
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated)
    return "connection closed by server: 1006 (no close frame received)";
  if (ec == websocket::error::message_too_big)
    return "received a WebSocket frame larger than 16 MiB; connection closed";
  return "WebSocket receive failed: " + ec.message();
}

template <class Next>
class WsConnection final : public Connection {
 public:
  static constexpr bool secure = !std::is_same_v<Next, beast::tcp_stream>;

  WsConnection(const asio::any_io_executor& ex, std::shared_ptr<TlsState> tls)
      : tls_(std::move(tls)), ws_(make_stream(ex, tls_)) {}

  awaitable<void> open(const Endpoint& ep, double timeout_seconds) {
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    Deadline deadline(ex, async::seconds(timeout_seconds), shared_from_this(), [resolver] { resolver->cancel(); });
    auto fail = [&](const char* what, const error_code& ec) {
      if (deadline.expired()) throw ConnectTimeout("timed out opening the WebSocket connection");
      throw WireletError(std::string(what) + ": " + ec.message());
    };

    auto [rec, results] = co_await resolver->async_resolve(ep.host, ep.port, tuple_awaitable);
    if (rec) fail("cannot resolve the WebSocket host name", rec);
    if (deadline.expired()) fail("", rec);
    auto [cec, unused] = co_await beast::get_lowest_layer(ws_).async_connect(results, tuple_awaitable);
    if (cec || deadline.expired()) fail("cannot connect to the WebSocket server", cec);

    if constexpr (secure) {
      auto& tls_stream = ws_.next_layer();
      if (!ep.host_is_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str()))
        throw WireletError("cannot set the TLS server name");
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
      auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (hec) fail("TLS handshake failed", hec);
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
    deadline.finish();
  }

  awaitable<ReadOutcome> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    if (ec) co_return ReadOutcome{std::nullopt, describe_read_error(ec, ws_.reason())};
    co_return ReadOutcome{Frame{beast::buffers_to_string(buffer.data()), !ws_.got_text()}, {}};
  }

  awaitable<void> write_text(std::string text) override {
    auto self = shared_from_this();
    auto guard = co_await lock_.acquire();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    if (ec) throw WireletError("WebSocket send failed: " + ec.message());
  }

  awaitable<void> shutdown(async::Duration limit) override {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    {
      // The deadline also covers waiting for a sender that is stuck on a dead peer.
      Deadline deadline(ex, limit, self);
      try {
        auto guard = co_await lock_.acquire();
        if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
      } catch (const std::exception&) {
      }
    }
    abort();
  }

  void abort() override {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  static websocket::stream<Next> make_stream(const asio::any_io_executor& ex, const std::shared_ptr<TlsState>& tls) {
    if constexpr (secure)
      return websocket::stream<Next>(ex, tls->ctx);
    else
      return websocket::stream<Next>(ex);
  }

  std::shared_ptr<TlsState> tls_;  // outlives the stream that refers to its context
  websocket::stream<Next> ws_;
  WriteLock lock_;
};

}  // namespace

awaitable<std::shared_ptr<Connection>> open_connection(std::string url, double timeout_seconds,
                                                       std::shared_ptr<TlsState>& tls) {
  Endpoint ep = parse_endpoint(url);
  auto ex = co_await asio::this_coro::executor;
  if (ep.secure) {
    if (!tls) tls = std::make_shared<TlsState>();
    auto conn = std::make_shared<WsConnection<ssl::stream<beast::tcp_stream>>>(ex, tls);
    co_await conn->open(ep, timeout_seconds);
    co_return conn;
  }
  auto conn = std::make_shared<WsConnection<beast::tcp_stream>>(ex, nullptr);
  co_await conn->open(ep, timeout_seconds);
  co_return conn;
}

}  // namespace vornik::wirelet::detail
