// wss:// connections, receiving, sending and closing.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_stream_io.hpp"

namespace vornik::wirelet::detail {

using TlsTransport = asio::ssl::stream<beast::tcp_stream>;

// Explicit instantiations of the member templates from ws_stream_io.hpp for the TLS transport,
// matching the plain TCP set in connection_ws_io.cpp.
template awaitable<std::string> BeastWebSocket<TlsTransport>::receive(FrameHandler&);
template awaitable<void> BeastWebSocket<TlsTransport>::write_text(std::string);
template awaitable<void> BeastWebSocket<TlsTransport>::shutdown(async::Duration);

}  // namespace vornik::wirelet::detail
