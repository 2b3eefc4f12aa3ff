// ws:// connections, receiving, sending and closing.
#include "ws_stream_io.hpp"

namespace vornik::wirelet::detail {

template awaitable<std::string> BeastWebSocket<beast::tcp_stream>::receive(FrameHandler&);
template awaitable<void> BeastWebSocket<beast::tcp_stream>::write_text(std::string);
template awaitable<void> BeastWebSocket<beast::tcp_stream>::shutdown(async::Duration);

}  // namespace vornik::wirelet::detail
