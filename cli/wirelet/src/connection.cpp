// Address parsing, the choice of transport and the wording of read failures; the
// transports themselves are in connection_ws.cpp and connection_wss.cpp.
#include "connection.hpp"


#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <wirelet/frame.hpp>
#include <wirelet/wirelet.hpp>

#include "endpoint.hpp"

namespace vornik::wirelet::detail {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Only ws and wss are accepted. Each UrlError kind becomes a WireletError worded for a WebSocket
// base URL, and the only part of the input ever repeated is the rejected scheme.
Endpoint parse_endpoint(const std::string& url) {
  try {
    return net::parse_url(url, "ws", "wss");
  } catch (const net::UrlError& e) {
    switch (e.kind()) {
      case net::UrlError::Kind::scheme:
        throw WireletError("unsupported WebSocket URL scheme \"" + e.scheme() + "\" (expected ws or wss)");
      case net::UrlError::Kind::no_host:
        throw WireletError("WebSocket base URL has no host name");
      case net::UrlError::Kind::bad_port:
        throw WireletError("WebSocket base URL has an invalid port");
      case net::UrlError::Kind::not_a_url:
        // This breaks out to the generic wording below, which also catches any kind the switch
        // does not list.
        break;
    }
    throw WireletError("invalid WebSocket base URL");
  }
}

// Rewords the upgrade-answer errors by the field at fault; any other error keeps the library's own
// message.
std::string describe_handshake_error(const error_code& ec) {
  // Beast words these with the header's own vocabulary ("... missing the websocket token"),
  // which reads as a failed login to whoever classes the text.
  if (ec == websocket::error::no_upgrade_websocket) return "the answer's Upgrade field does not name websocket";
  if (ec == websocket::error::no_connection_upgrade) return "the answer's Connection field does not name upgrade";
  if (ec == websocket::error::no_connection) return "the answer has no Connection field";
  if (ec == websocket::error::no_upgrade) return "the answer has no Upgrade field";
  if (ec == websocket::error::no_sec_accept) return "the answer has no Sec-WebSocket-Accept field";
  if (ec == websocket::error::bad_sec_accept) return "the answer's Sec-WebSocket-Accept field is wrong";
  return ec.message();
}

// Words why a receive stopped: a close frame gives its status and reason, a dropped stream 1006,
// an oversize message its own text, and anything else the library message.
std::string describe_read_error(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    // A close frame without a body gives no status (1005), hence no reason either.
    if (reason.code == websocket::close_code::none) return "connection closed by server: 1005 (no status code given)";
    // For example, status 1000 gives "connection closed by server: 1000", followed by a space and
    // the reason as show_controls renders it, if a reason was sent.
    std::string text = "connection closed by server: " + std::to_string(static_cast<unsigned>(reason.code));
    if (!reason.reason.empty()) text += " " + show_controls(std::string_view(reason.reason.data(), reason.reason.size()));
    return text;
  }
  // A plain TCP end of file, an HTTP end of stream and a truncated TLS stream all mean the peer
  // left without a close frame, so all three read as 1006.
  if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return "connection closed by server: 1006 (no close frame received)";
  // The stated 16 MiB is the value of MAX_FRAME_BYTES.
  if (ec == websocket::error::message_too_big) return "received a WebSocket message larger than 16 MiB; connection closed";
  return "WebSocket receive failed: " + ec.message();
}

// Parsing comes first, so a bad URL throws before any network work; the parsed secure flag alone
// picks the transport.
awaitable<std::shared_ptr<WebSocket>> open_connection(std::string url, double timeout_seconds) {
  Endpoint ep = parse_endpoint(url);
  if (ep.secure) co_return co_await open_secure(ep, timeout_seconds);
  co_return co_await open_plain(ep, timeout_seconds);
}

}  // namespace vornik::wirelet::detail
