// wss:// connections, opening: the WebSocket stream over TLS, with the run's one TLS set-up.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <common/net/tls.hpp>

#include "ws_stream_open.hpp"

namespace vornik::wirelet::detail {

namespace ssl = asio::ssl;

namespace {

using TlsWebSocket = BeastWebSocket<ssl::stream<beast::tcp_stream>>;

// Sets the expected host, name or IP per ep.host_is_ip, on the native TLS handle before the
// handshake; if that fails it throws without naming the host.
awaitable<void> tls_handshake(TlsWebSocket& conn, const Endpoint& ep) {
  auto& tls_stream = conn.transport();
  if (!net::TlsClient::expect_host(tls_stream.native_handle(), ep.host, ep.host_is_ip))
    throw WireletError("cannot set up TLS for the host name");
  // tuple_awaitable yields the error as a value instead of throwing, so handshake_failure can word
  // it.
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) throw WireletError("TLS handshake failed: " + net::TlsClient::handshake_failure(tls_stream.native_handle(), hec));
}

}  // namespace

// The shared TlsClient supplies the connection's context and is passed to the connection as well.
awaitable<std::shared_ptr<WebSocket>> open_secure(const Endpoint& ep, double timeout_seconds) {
  std::shared_ptr<net::TlsClient> tls = net::TlsClient::shared();
  auto conn = std::make_shared<TlsWebSocket>(tls, co_await asio::this_coro::executor, tls->context());
  // This is handed to open as the TLS step; open_plain passes an empty function instead.
  const std::function<awaitable<void>(TlsWebSocket&, const Endpoint&)> secure = tls_handshake;
  co_await conn->open(ep, timeout_seconds, secure);
  co_return conn;
}

}  // namespace vornik::wirelet::detail
