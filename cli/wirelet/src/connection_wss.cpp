// wss:// connections, opening: the WebSocket stream over TLS, checked against the system's
// CA store.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "ws_stream_open.hpp"

namespace vornik::wirelet::detail {

namespace ssl = asio::ssl;

struct TlsState {
  TlsState() : ctx(ssl::context::tls_client) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  }
  ssl::context ctx;
};

namespace {

using TlsConnection = WsConnection<ssl::stream<beast::tcp_stream>>;

awaitable<void> tls_handshake(TlsConnection& conn, const Endpoint& ep) {
  auto& tls_stream = conn.transport();
  if (!ep.host_is_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str()))
    throw WireletError("cannot set the TLS server name");
  // Asio asks OpenSSL to free its record buffer whenever a read drains it, which costs a
  // malloc and free of a whole record (and the allocator's consolidation) per TLS read. Keep
  // the one buffer, sized to a record, for the life of the connection.
  SSL_clear_mode(tls_stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  tls_stream.set_verify_mode(ssl::verify_peer);
  tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) throw WireletError("TLS handshake failed: " + hec.message());
}

}  // namespace

awaitable<std::shared_ptr<Connection>> open_secure(const Endpoint& ep, double timeout_seconds,
                                                   std::shared_ptr<TlsState>& tls) {
  if (!tls) tls = std::make_shared<TlsState>();
  auto conn = std::make_shared<TlsConnection>(tls, co_await asio::this_coro::executor, tls->ctx);
  const std::function<awaitable<void>(TlsConnection&, const Endpoint&)> secure = tls_handshake;
  co_await conn->open(ep, timeout_seconds, secure);
  co_return conn;
}

}  // namespace vornik::wirelet::detail
