// One blocking HTTP/1.1 exchange over Beast and OpenSSL, for the upload and login clients.
//
// Each exchange runs on a private event loop on the calling thread, so a caller that must not
// hold its own loop runs it on a worker thread. Only http and https are spoken; TLS uses the
// run's one TLS set-up (common/net/tls.hpp). Redirects are not followed: a 3xx is an answer
// like any other. The request body is pulled from a callback in pieces, so a file is sent with
// constant memory; the answer's body is kept up to a cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <common/net/url.hpp>

namespace vornik::http_client {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Largest answer body kept; the rest is not read (see Response::truncated).
inline constexpr std::size_t MAX_RESPONSE_BYTES = 1 << 20;
// Largest answer header accepted.
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64 << 10;
// Interim answers ("100 Continue" and the like) accepted before the real one.
inline constexpr unsigned MAX_INTERIM_ANSWERS = 16;

// Where a URL points, as the exchange needs it.
using Target = net::Url;

// Parses an http or https URL. Throws net::UrlError (a std::invalid_argument) with a reason
// that never repeats the URL (it may carry credentials).
Target parse_url(std::string_view url);

// Percent-encodes one value of a query or form (see net::url_escape).
inline std::string url_escape(std::string_view value) { return net::url_escape(value); }

// How far an exchange got before it failed.
enum class Stage {
  connect,  // name lookup, TCP connection or TLS handshake
  send,     // writing the request
  receive,  // the request went out whole (or the answer began) and the answer could not be read
};

// A failed exchange. The text names what failed and the system's reason, never the URL, its
// host or port, a header or a body: callers class failures by the words of this text.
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
BodyReader text_body(std::string text);

// Runs one exchange to its end on the calling thread. Throws TransferError when the exchange
// fails, std::invalid_argument for a header holding a line break, and whatever the body
// reader throws.
Response exchange(const Request& request, const Limits& limits = {});

}  // namespace vornik::http_client
