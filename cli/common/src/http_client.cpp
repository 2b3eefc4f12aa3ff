#include <common/http_client.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <common/net/connect.hpp>
#include <common/net/deadline.hpp>
#include <common/net/tls.hpp>

namespace vornik::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;

Target parse_url(std::string_view url) { return net::parse_url(url, "http", "https"); }

BodyReader text_body(std::string text) {
  return [text = std::move(text), offset = std::size_t{0}](char* out, std::size_t max) mutable {
    const std::size_t n = std::min(max, text.size() - offset);
    text.copy(out, n, offset);
    offset += n;
    return n;
  };
}

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t IO_CHUNK = 64 << 10;

bool holds_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

[[noreturn]] void fail(Stage stage, bool timed_out, const std::string& reason) {
  throw TransferError(stage, timed_out, reason);
}

void close(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One connection to one origin (scheme, host and port), over TLS or not.
class HttpConnection {
 public:
  HttpConnection(const asio::any_io_executor& ex, const Target& target) : origin_(origin_of(target)) {
    if (!target.secure) {
      plain_.emplace(ex);
      return;
    }
    tls_client_ = net::TlsClient::shared();
    tls_.emplace(ex, tls_client_->context());
  }

  static std::string origin_of(const Target& t) { return (t.secure ? "https " : "http ") + t.host + " " + t.port; }
  const std::string& origin() const { return origin_; }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  asio::ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

  // An idle connection is fit for another request while the server has neither closed it nor
  // sent anything unasked (nothing is readable yet).
  bool idle_and_open() {
    char byte;
    const auto n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  std::string origin_;
  std::shared_ptr<net::TlsClient> tls_client_;  // holds the context the stream refers to
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
};

// The event loop of this thread's exchanges, and the connection the last one left open: the
// login calls of a run (the user, then the account) travel on one connection, one handshake.
struct ThreadLoop {
  asio::io_context io{1};
  std::unique_ptr<HttpConnection> idle;  // destroyed before the loop it is bound to
};

ThreadLoop& thread_loop() {
  thread_local ThreadLoop loop;
  return loop;
}

// No text here names the host or the port: callers class a failure by the words of its text,
// and a port such as 34010 holds "401".
class Exchange {
 public:
  Exchange(const Request& request, const Limits& limits)
      : request_(request),
        limits_(limits),
        end_(limits.total ? Clock::now() + *limits.total : Clock::time_point::max()) {}

  asio::awaitable<Response> run() {
    auto ex = co_await asio::this_coro::executor;
    // A request without a body can be sent again, so it may try the connection left open: a
    // server that closed it meanwhile costs one retry on a fresh one, never a failure.
    auto& idle = thread_loop().idle;
    if (idle && (idle->origin() != HttpConnection::origin_of(request_.target) || request_.body_size > 0 ||
                 !idle->idle_and_open()))
      idle.reset();
    if (auto reused = std::move(idle)) {
      bool stale = false;
      std::optional<Response> response;
      try {
        response = co_await exchange_on(*reused);
      } catch (const TransferError& e) {
        if (e.timed_out() || answer_began_) throw;
        stale = true;
      }
      if (!stale) {
        keep(std::move(reused));
        co_return std::move(*response);
      }
      answer_began_ = false;
    }
    auto fresh = std::make_unique<HttpConnection>(ex, request_.target);
    co_await open(*fresh);
    Response response = co_await exchange_on(*fresh);
    keep(std::move(fresh));
    co_return response;
  }

 private:
  // Name lookup, TCP connection and, for https, the TLS handshake, within the connect time.
  asio::awaitable<void> open(HttpConnection& conn) {
    auto ex = co_await asio::this_coro::executor;
    const auto& t = request_.target;
    tcp::resolver resolver(ex);
    tcp::socket& socket = conn.socket();
    net::Deadline deadline(ex, [&] {
      resolver.cancel();
      close(socket);
    });
    auto* stream = conn.tls();
    if (stream && !net::TlsClient::expect_host(stream->native_handle(), t.host, t.host_is_ip))
      fail(Stage::connect, false, "cannot set up TLS for the host name");
    co_await connect(socket, resolver, deadline);
    if (!stream) co_return;
    // The handshake shares the connection's time.
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (deadline.expired()) fail(Stage::connect, true, "Timed out during the TLS handshake");
    if (ec)
      fail(Stage::connect, false,
           "TLS handshake failed (" + net::TlsClient::handshake_failure(stream->native_handle(), ec) + ")");
  }

  asio::awaitable<Response> exchange_on(HttpConnection& conn) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket& socket = conn.socket();
    net::Deadline deadline(ex, [&] { close(socket); });
    auto op = conn.tls() ? exchange(*conn.tls(), deadline) : exchange(socket, deadline);
    co_return co_await std::move(op);
  }

  // What is left open after a whole answer that lets the connection live is kept for the next
  // exchange of this thread.
  void keep(std::unique_ptr<HttpConnection> conn) {
    if (reusable_) thread_loop().idle = std::move(conn);
  }

  Clock::time_point from_now(Duration step) const {
    const auto now = Clock::now();
    return step >= end_ - now ? end_ : now + step;
  }

  Clock::time_point wait_deadline() const { return limits_.idle ? from_now(*limits_.idle) : end_; }

  asio::awaitable<void> connect(tcp::socket& socket, tcp::resolver& resolver, net::Deadline& deadline) {
    deadline.arm(from_now(limits_.connect));
    const auto failure = co_await net::connect(socket, resolver, request_.target);
    const bool lookup = failure && failure->during_lookup;
    // A lookup cannot be cut short, only abandoned: the system resolver ends it in its own time.
    if (deadline.expired())
      fail(Stage::connect, true, lookup ? "Timed out resolving the host name" : "Timed out connecting to the server");
    if (lookup) fail(Stage::connect, false, "cannot resolve the host name (" + failure->reason() + ")");
    if (failure) fail(Stage::connect, false, "cannot connect to the server (" + failure->reason() + ")");
  }

  std::string head() const {
    const auto& t = request_.target;
    http::request<http::empty_body> req{request_.method, t.target, 11};
    req.set(http::field::host, t.host_header);
    for (const auto& [name, value] : request_.headers) {
      // A line break would end the header early and start one of the sender's choosing.
      if (holds_line_break(name) || holds_line_break(value))
        throw std::invalid_argument("a request header must not contain CR, LF or NUL characters");
      req.insert(name, value);
    }
    if (request_.body_size > 0 || request_.method == http::verb::post || request_.method == http::verb::put)
      req.content_length(request_.body_size);
    http::request_serializer<http::empty_body> sr(req);
    sr.split(true);
    std::string text;
    error_code ec;
    while (!sr.is_header_done()) {
      sr.next(ec, [&](error_code& step_ec, const auto& buffers) {
        step_ec = {};
        text += beast::buffers_to_string(buffers);
        sr.consume(beast::buffer_bytes(buffers));
      });
      if (ec) throw std::logic_error("cannot write the request header: " + ec.message());
    }
    return text;
  }

  template <class Stream>
  asio::awaitable<Response> exchange(Stream& stream, net::Deadline& deadline) {
    std::optional<TransferError> send_failure;
    try {
      co_await send(stream, deadline);
    } catch (const TransferError& e) {
      // A server may answer and close before it has read the whole request (a refusal, most
      // often): its answer then says more than the failed write.
      if (e.timed_out()) throw;
      send_failure = e;
    }
    if (!send_failure) co_return co_await receive(stream, deadline);
    try {
      co_return co_await receive(stream, deadline);
    } catch (const TransferError&) {
    }
    throw *send_failure;
  }

  template <class Stream>
  asio::awaitable<void> send(Stream& stream, net::Deadline& deadline) {
    std::string pending = head();
    std::size_t offset = 0;
    std::uint64_t left = request_.body_size;
    for (;;) {
      // The header and the first piece of the body travel together.
      if (left > 0 && pending.size() - offset < IO_CHUNK) {
        pending.erase(0, offset);
        offset = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, IO_CHUNK));
        const std::size_t start = pending.size();
        pending.resize(start + want);
        const std::size_t got = request_.body(pending.data() + start, want);
        pending.resize(start + got);
        if (got == 0) throw std::logic_error("the request body ended before its announced length");
        left -= got;
      }
      if (offset == pending.size()) break;
      if (Clock::now() >= end_) fail(Stage::send, true, "Timed out sending the request");
      deadline.arm(wait_deadline());
      auto [ec, n] = co_await stream.async_write_some(asio::buffer(pending.data() + offset, pending.size() - offset),
                                                      tuple_awaitable);
      if (deadline.expired()) fail(Stage::send, true, "Timed out sending the request");
      if (ec) fail(Stage::send, false, "sending the request failed (" + ec.message() + ")");
      offset += n;
    }
  }

  template <class Stream>
  asio::awaitable<Response> receive(Stream& stream, net::Deadline& deadline) {
    const Stage stage = Stage::receive;
    beast::flat_buffer buffer(2 * std::size_t{MAX_HEADER_BYTES});
    std::vector<char> piece(IO_CHUNK);
    for (unsigned interim = 0;; ++interim) {
      // A peer may send interim answers for ever, each already waiting when it is read, so
      // no wait ever runs out: they are counted, and the time is checked on every pass.
      if (interim > MAX_INTERIM_ANSWERS)
        fail(stage, false, "the server sent more than " + std::to_string(MAX_INTERIM_ANSWERS) + " interim (1xx) answers");
      http::response_parser<http::buffer_body> parser;
      parser.header_limit(MAX_HEADER_BYTES);
      parser.body_limit(boost::none);
      if (request_.method == http::verb::head) parser.skip(true);
      Response response;
      while (!parser.is_done()) {
        if (Clock::now() >= end_) fail(stage, true, "Timed out waiting for the answer");
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        deadline.arm(wait_deadline());
        auto [ec, unused] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
        if (parser.got_some()) answer_began_ = true;
        if (deadline.expired()) fail(stage, true, "Timed out waiting for the answer");
        if (ec == asio::ssl::error::stream_truncated && parser.got_some()) {
          // The peer closed without a TLS goodbye: the end of a body read to the close.
          ec = {};
          parser.put_eof(ec);
        }
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::end_of_stream) fail(stage, false, "connection closed by the server before it answered");
        if (ec == http::error::partial_message)
          fail(stage, false, "connection closed by the server in the middle of its answer");
        if (ec == http::error::header_limit)
          fail(stage, false, "the answer has a header over " + std::to_string(MAX_HEADER_BYTES) + " bytes");
        if (ec && ec.category() == error_code(http::error::bad_target).category())
          fail(stage, false, "the answer is not valid HTTP (" + ec.message() + ")");
        if (ec) fail(stage, false, "reading the answer failed (" + ec.message() + ")");
        const std::size_t got = piece.size() - parser.get().body().size;
        const std::size_t room = limits_.max_response_bytes - response.body.size();
        response.body.append(piece.data(), std::min(got, room));
        if (got > room) {
          response.truncated = true;
          break;
        }
      }
      response.status = parser.get().result_int();
      // An interim answer ("100 Continue" and the like) precedes the real one.
      if (response.status >= 100 && response.status < 200 && response.status != 101) continue;
      // Bytes past the answer would be taken for the start of the next one.
      reusable_ = parser.is_done() && !response.truncated && parser.keep_alive() && buffer.size() == 0;
      co_return response;
    }
  }

  const Request& request_;
  const Limits& limits_;
  const Clock::time_point end_;
  bool answer_began_ = false;  // some bytes of the answer came in
  bool reusable_ = false;      // the answer came whole and the server keeps the connection
};

}  // namespace

Response exchange(const Request& request, const Limits& limits) {
  asio::io_context& io = thread_loop().io;
  io.restart();
  Exchange exchange(request, limits);
  std::optional<Response> response;
  std::exception_ptr failure;
  asio::co_spawn(io, exchange.run(), [&](std::exception_ptr e, Response r) {
    failure = e;
    if (!e) response = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*response);
}

}  // namespace vornik::http_client
