// Address parsing, the choice of transport and the wording of read failures; the
// transports themselves are in connection_ws.cpp and connection_wss.cpp.
#include "connection.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <wirelet/wirelet.hpp>

#include "endpoint.hpp"

namespace vornik::wirelet::detail {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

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
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.secure ? "443" : "80");
  if (ep.port.size() > 5 || std::stoul(ep.port) == 0 || std::stoul(ep.port) > 65535)
    throw WireletError("WebSocket base URL has an invalid port");
  ep.host_header = std::string(u.encoded_host_and_port());
  ep.target = std::string(u.encoded_target());
  if (ep.target.empty() || ep.target.front() != '/') ep.target.insert(0, "/");
  return ep;
}

std::string describe_read_error(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::string text = "connection closed by server: " + std::to_string(static_cast<unsigned>(reason.code));
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    return text;
  }
  if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return "connection closed by server: 1006 (no close frame received)";
  if (ec == websocket::error::message_too_big) return "received a WebSocket frame larger than 16 MiB; connection closed";
  return "WebSocket receive failed: " + ec.message();
}

awaitable<std::shared_ptr<Connection>> open_connection(std::string url, double timeout_seconds,
                                                       std::shared_ptr<TlsState>& tls) {
  Endpoint ep = parse_endpoint(url);
  if (ep.secure) co_return co_await open_secure(ep, timeout_seconds, tls);
  co_return co_await open_plain(ep, timeout_seconds);
}

}  // namespace vornik::wirelet::detail
