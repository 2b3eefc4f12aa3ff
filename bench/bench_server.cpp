// The agent and login services for the streaming benchmark, fast enough never to be the
// bottleneck: every answer to a query is serialised once and sent in one write.
//
//   bench_server [--tls CERT KEY]   prints the port (127.0.0.1, ephemeral) on its first line
//
// --tls: every connection speaks TLS (https, wss) with the PEM certificate chain CERT and its
// key KEY; the answers are the same, the pre-serialised frames written through the TLS layer.
//
// HTTP: GET /oauth/userinfo answers {"user_id": "bench-user"} to a Bearer token (401
// without one), GET /api/account answers 404 (no account), anything else 404.
// WebSocket on any path /n<N>/s<SIZE>: each text frame with "type": "query" is answered
// with metadata, N agent_message frames whose content is SIZE bytes and starts with the
// frame's number as "[%08d]", and complete; then the server waits for terminate or close.
// Runs until killed.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// One WebSocket frame header (server side, unmasked) in front of `payload`.
void append_frame(std::string& out, const std::string& payload) {
  out += static_cast<char>(0x81);
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<unsigned long long>(n) >> (8 * i)) & 0xFF);
  }
  out += payload;
}

// The whole answer to one query, as raw frames.
std::string make_answer(long n, long size) {
  std::string out;
  append_frame(out, R"({"type": "metadata", "thread_id": "bench-thread", "is_new": true})");
  char marker[32];
  for (long i = 0; i < n; ++i) {
    std::snprintf(marker, sizeof marker, "[%08ld]", i);
    std::string content = marker;
    if (static_cast<long>(content.size()) + 1 < size) content.append(static_cast<std::size_t>(size - 1) - content.size(), 'x');
    content += "\\n";  // a line break, escaped in the JSON text
    append_frame(out, R"({"type": "agent_message", "content": ")" + content + "\"}");
  }
  append_frame(out, R"({"type": "complete"})");
  return out;
}

class Answers {
 public:
  const std::string& get(long n, long size) {
    auto& slot = cache_[{n, size}];
    if (slot.empty()) slot = make_answer(n, size);
    return slot;
  }

 private:
  std::map<std::pair<long, long>, std::string> cache_;
};

std::pair<long, long> stream_shape(std::string_view target) {
  long n = 10, size = 100;
  if (auto at = target.find("/n"); at != std::string_view::npos) n = std::strtol(target.data() + at + 2, nullptr, 10);
  if (auto at = target.find("/s"); at != std::string_view::npos) size = std::strtol(target.data() + at + 2, nullptr, 10);
  return {n, size};
}

template <class Stream>
awaitable<void> serve_websocket(Stream stream, http::request<http::string_body> req, Answers& answers) {
  websocket::stream<Stream> ws(std::move(stream));
  const websocket::stream_base::timeout no_pings{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(no_pings);
  co_await ws.async_accept(req, asio::use_awaitable);
  const auto [n, size] = stream_shape(req.target());
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    const std::string text = beast::buffers_to_string(buffer.data());
    if (text.find("\"terminate\"") != std::string::npos) break;
    if (text.find("\"query\"") == std::string::npos) continue;
    const std::string& raw = answers.get(n, size);
    // The frames are already laid out: one write to the socket under the WebSocket layer.
    co_await asio::async_write(ws.next_layer(), asio::buffer(raw), asio::use_awaitable);
  }
  // Wait for the client's close; the close reply is Beast's.
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
  }
}

template <class Stream>
awaitable<void> serve(Stream socket, Answers& answers) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, asio::use_awaitable);
    if (websocket::is_upgrade(req)) {
      co_await serve_websocket(std::move(socket), std::move(req), answers);
      co_return;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    const std::string target(req.target());
    const bool bearer = req[http::field::authorization].starts_with("Bearer ");
    if (target.starts_with("/oauth/userinfo")) {
      res.result(bearer ? http::status::ok : http::status::unauthorized);
      res.body() = bearer ? R"({"user_id": "bench-user"})" : R"({"error": "invalid_token"})";
    } else {
      res.result(http::status::not_found);
      res.body() = R"({"error": "not found"})";
    }
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::use_awaitable);
    if (!req.keep_alive()) co_return;
  }
}

awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, Answers& answers) {
  beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await serve(std::move(stream), answers);
}

awaitable<void> listen(tcp::acceptor& acceptor, asio::ssl::context* tls, Answers& answers) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (tls)
      asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), *tls, answers), asio::detached);
    else
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), answers), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<asio::ssl::context> tls;
  if (argc == 4 && std::string(argv[1]) == "--tls") {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(argv[2]);
    tls->use_private_key_file(argv[3], asio::ssl::context::pem);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_server [--tls CERT KEY]\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  Answers answers;
  asio::co_spawn(io, listen(acceptor, tls.get(), answers), asio::detached);
  io.run();
  return 0;
}
