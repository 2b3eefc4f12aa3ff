// ws:// connections, receiving, sending and closing.
#include "ws_stream_io.hpp"

namespace vornik::wirelet::detail {

template awaitable<std::string> WsConnection<beast::tcp_stream>::receive(FrameHandler&);
template awaitable<void> WsConnection<beast::tcp_stream>::write_text(std::string);
template awaitable<void> WsConnection<beast::tcp_stream>::shutdown(async::Duration);

}  // namespace vornik::wirelet::detail
