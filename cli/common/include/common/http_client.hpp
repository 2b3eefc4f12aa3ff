// One blocking HTTP/1.1 exchange over Beast and OpenSSL, for the upload and login clients.
//
// Each exchange runs on a private event loop on the calling thread, so a caller that must not
// hold its own loop runs it on a worker thread. Only http and https are spoken; TLS checks the
// peer against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR apply, as OpenSSL reads
// them) and the certificate against the host name or IP address of the URL. Redirects are not
// followed: a 3xx is an answer like any other. The request body is pulled from a callback in
// pieces, so a file is sent with constant memory; the answer's body is kept up to a cap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace vornik::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Largest answer body kept; the rest is not read (see Response::truncated).
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1 << 20;
// Largest answer header accepted.
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64 << 10;

// Where a URL points, as the exchange needs it.
struct Target {
  bool secure = false;
  std::string host;         // name or IP address, without brackets
  std::string port;         // decimal
  std::string host_header;  // host[:port] as written in the URL
  std::string path;         // path and query, at least "/"
  bool host_is_ip = false;
};

// Parses an http or https URL. Throws std::invalid_argument with a reason that never repeats
// the URL (it may carry credentials).
inline Target parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("the address is not a valid URL");
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https)
    t.secure = true;
  else if (u.scheme_id() != boost::urls::scheme::http)
    throw std::invalid_argument("the address does not start with http:// or https://");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      break;
  }
  if (t.host.empty()) throw std::invalid_argument("the address names no host");
  t.port = u.has_port() ? std::string(u.port()) : (t.secure ? "443" : "80");
  if (t.port.empty() || t.port.size() > 5 || std::stoul(t.port) == 0 || std::stoul(t.port) > 65535)
    throw std::invalid_argument("the address names no valid port");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~"),
// for one value of a query or form.
inline std::string url_escape(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// How far an exchange got before it failed.
enum class Stage {
  connect,  // name lookup, TCP connection or TLS handshake
  send,     // writing the request
  receive,  // the request went out whole (or the answer began) and the answer could not be read
};

// A failed exchange. The text names what failed and the system's reason, never the URL's path,
// a header or a body.
class TransferError : public std::runtime_error {
 public:
  TransferError(Stage stage, bool timed_out, const std::string& reason)
      : std::runtime_error(reason), stage_(stage), timed_out_(timed_out) {}
  Stage stage() const { return stage_; }
  bool timed_out() const { return timed_out_; }

 private:
  Stage stage_;
  bool timed_out_;
};

// Pulls the next piece of the body into `out` (at most `max` bytes) and returns its size.
using BodyReader = std::function<std::size_t(char* out, std::size_t max)>;

struct Request {
  http::verb method = http::verb::get;
  Target target;
  // Sent in this order after Host; Content-Length follows when there is a body.
  std::vector<std::pair<std::string, std::string>> headers;
  // Exactly `body_size` bytes are pulled from `body`; an exception it throws ends the exchange
  // and reaches the caller unchanged.
  std::uint64_t body_size = 0;
  BodyReader body;
};

struct Limits {
  // Name lookup, connection and TLS handshake together.
  Duration connect = std::chrono::seconds(30);
  // Each wait for the network once connected (no byte moving for this long).
  std::optional<Duration> idle;
  // The whole exchange.
  std::optional<Duration> total;
  std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
};

struct Response {
  unsigned status = 0;
  std::string body;
  // The body went past `max_response_bytes`; `body` holds its first bytes and the rest was
  // never read.
  bool truncated = false;
};

// A body taken from a text the reader owns.
inline BodyReader text_body(std::string text) {
  return [text = std::move(text), offset = std::size_t{0}](char* out, std::size_t max) mutable {
    const std::size_t n = std::min(max, text.size() - offset);
    text.copy(out, n, offset);
    offset += n;
    return n;
  };
}

namespace detail {

using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t IO_CHUNK = 64 << 10;

inline bool holds_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The lookup errors read as the C library words them, which is what callers look for.
inline std::string lookup_reason(const error_code& ec) {
  if (ec == asio::error::host_not_found) return "Name or service not known";
  if (ec == asio::error::host_not_found_try_again) return "Temporary failure in name resolution";
  return ec.message();
}

// The TLS client settings, made once: loading the trust store costs tens of milliseconds. A
// change of SSL_CERT_FILE or SSL_CERT_DIR makes a fresh one, as OpenSSL would read them anew.
inline std::shared_ptr<asio::ssl::context> client_tls_context() {
  static std::mutex lock;
  static std::shared_ptr<asio::ssl::context> made;
  static std::string made_for;
  std::string key;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(name);
    key += value ? std::string("=") + value : std::string("-");
    key += '\0';
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!made || made_for != key) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    made = std::move(tls);
    made_for = std::move(key);
  }
  return made;
}

class Exchange {
 public:
  Exchange(const Request& request, const Limits& limits)
      : request_(request),
        limits_(limits),
        end_(limits.total ? Clock::now() + *limits.total : Clock::time_point::max()) {}

  asio::awaitable<Response> run() {
    auto ex = co_await asio::this_coro::executor;
    const auto& t = request_.target;
    if (!t.secure) {
      beast::tcp_stream stream(ex);
      co_await connect(stream);
      co_return co_await exchange(stream, stream);
    }
    const std::shared_ptr<asio::ssl::context> tls = client_tls_context();
    beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
    SSL* ssl = stream.native_handle();
    // The certificate must name the host: a DNS name, or the IP address when the URL gives one.
    const bool named = t.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1
                                    : SSL_set1_host(ssl, t.host.c_str()) == 1 &&
                                          SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1;
    if (!named) fail(Stage::connect, false, "cannot set up TLS for " + t.host);
    co_await connect(beast::get_lowest_layer(stream));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (ec == beast::error::timeout) fail(Stage::connect, true, "Timed out during the TLS handshake with " + t.host);
    if (ec) {
      std::string reason = ec.message();
      if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
        reason += ": " + std::string(X509_verify_cert_error_string(verdict));
      fail(Stage::connect, false, "TLS handshake with " + t.host + " failed (" + reason + ")");
    }
    co_return co_await exchange(stream, beast::get_lowest_layer(stream));
  }

 private:
  [[noreturn]] static void fail(Stage stage, bool timed_out, const std::string& reason) {
    throw TransferError(stage, timed_out, reason);
  }

  Clock::time_point deadline(Duration step) const {
    const auto now = Clock::now();
    return step >= end_ - now ? end_ : now + step;
  }

  Clock::time_point wait_deadline() const { return limits_.idle ? deadline(*limits_.idle) : end_; }

  std::string where() const { return request_.target.host + " port " + request_.target.port; }

  asio::awaitable<void> connect(beast::tcp_stream& stream) {
    const auto& t = request_.target;
    const auto until = deadline(limits_.connect);
    tcp::resolver::results_type endpoints;
    if (t.host_is_ip) {
      const tcp::endpoint at(asio::ip::make_address(t.host), static_cast<unsigned short>(std::stoul(t.port)));
      endpoints = tcp::resolver::results_type::create(at, t.host, t.port);
    } else {
      // A lookup cannot be cut short; it is bounded by the system resolver's own limits.
      tcp::resolver resolver(stream.get_executor());
      auto [ec, found] = co_await resolver.async_resolve(t.host, t.port, tuple_awaitable);
      if (ec) fail(Stage::connect, false, "cannot resolve " + t.host + " (" + lookup_reason(ec) + ")");
      if (Clock::now() >= until) fail(Stage::connect, true, "Timed out resolving " + t.host);
      endpoints = std::move(found);
    }
    stream.expires_at(until);
    auto [ec, unused] = co_await stream.async_connect(endpoints, tuple_awaitable);
    if (ec == beast::error::timeout) fail(Stage::connect, true, "Timed out connecting to " + where());
    if (ec) fail(Stage::connect, false, "cannot connect to " + where() + " (" + ec.message() + ")");
    // Small requests go out at once instead of waiting for the peer's delayed acknowledgement.
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
  }

  std::string head() const {
    const auto& t = request_.target;
    http::request<http::empty_body> req{request_.method, t.path, 11};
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
  asio::awaitable<Response> exchange(Stream& stream, beast::tcp_stream& tcp) {
    std::optional<TransferError> send_failure;
    try {
      co_await send(stream, tcp);
    } catch (const TransferError& e) {
      // A server may answer and close before it has read the whole request (a refusal, most
      // often): its answer then says more than the failed write.
      if (e.timed_out()) throw;
      send_failure = e;
    }
    if (!send_failure) co_return co_await receive(stream, tcp);
    try {
      co_return co_await receive(stream, tcp);
    } catch (const TransferError&) {
    }
    throw *send_failure;
  }

  template <class Stream>
  asio::awaitable<void> send(Stream& stream, beast::tcp_stream& tcp) {
    std::string pending = head();
    std::size_t offset = 0;
    std::uint64_t left = request_.body_size;
    std::string chunk;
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
      tcp.expires_at(wait_deadline());
      auto [ec, n] = co_await stream.async_write_some(asio::buffer(pending.data() + offset, pending.size() - offset),
                                                      tuple_awaitable);
      if (ec == beast::error::timeout) fail(Stage::send, true, "Timed out sending the request to " + where());
      if (ec) fail(Stage::send, false, "sending the request to " + where() + " failed (" + ec.message() + ")");
      offset += n;
    }
  }

  template <class Stream>
  asio::awaitable<Response> receive(Stream& stream, beast::tcp_stream& tcp) {
    const Stage stage = Stage::receive;
    beast::flat_buffer buffer(2 * std::size_t{MAX_HEADER_BYTES});
    std::vector<char> piece(IO_CHUNK);
    for (;;) {
      http::response_parser<http::buffer_body> parser;
      parser.header_limit(MAX_HEADER_BYTES);
      parser.body_limit(boost::none);
      if (request_.method == http::verb::head) parser.skip(true);
      Response response;
      while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        tcp.expires_at(wait_deadline());
        auto [ec, unused] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
        if (ec == asio::ssl::error::stream_truncated && parser.got_some()) {
          // The peer closed without a TLS goodbye: the end of a body read to the close.
          ec = {};
          parser.put_eof(ec);
        }
        if (ec == http::error::need_buffer) ec = {};
        if (ec == beast::error::timeout) fail(stage, true, "Timed out waiting for the answer from " + where());
        if (ec == http::error::end_of_stream)
          fail(stage, false, "connection closed by " + where() + " before it answered");
        if (ec == http::error::partial_message)
          fail(stage, false, "connection closed by " + where() + " in the middle of its answer");
        if (ec == http::error::header_limit)
          fail(stage, false, "the answer from " + where() + " has a header over " +
                                 std::to_string(MAX_HEADER_BYTES) + " bytes");
        if (ec && ec.category() == error_code(http::error::bad_target).category())
          fail(stage, false, "the answer from " + where() + " is not valid HTTP (" + ec.message() + ")");
        if (ec) fail(stage, false, "reading the answer from " + where() + " failed (" + ec.message() + ")");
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
      co_return response;
    }
  }

  const Request& request_;
  const Limits& limits_;
  const Clock::time_point end_;
};

}  // namespace detail

// Runs one exchange to its end on the calling thread. Throws TransferError when the exchange
// fails, std::invalid_argument for a header holding a line break, and whatever the body
// reader throws.
inline Response exchange(const Request& request, const Limits& limits = {}) {
  asio::io_context io(1);
  detail::Exchange exchange(request, limits);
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
