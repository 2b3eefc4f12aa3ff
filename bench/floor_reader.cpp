// The floor of the streaming benchmark: the least a client can do for one query, with
// blocking calls and no parsing. It makes the two login-service calls a vornik run makes,
// connects, sends the query, reads frames until the one whose type is "complete" (found
// by a plain search), sends terminate and closes. Prints nothing unless told to. The
// server sends nothing after "complete" until the close, so reading past the WebSocket
// layer leaves it in step.
//
//   floor_reader <ws url> <http base of the login service> <token> [--print]
// --print: "<frames> <seconds>" on standard output.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Url {
  std::string host, port, target;
};

// "scheme://host:port/target", as the benchmark writes it.
Url split(const std::string& url) {
  Url u;
  auto rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  u.host = hostport.substr(0, colon);
  u.port = hostport.substr(colon + 1);
  return u;
}

void http_get(asio::io_context& io, const Url& base, const std::string& target, const std::string& token) {
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.connect(resolver.resolve(base.host, base.port));
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, base.host);
  req.set(http::field::authorization, "Bearer " + token);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: floor_reader <ws url> <login base url> <token> [--print]\n");
    return 2;
  }
  const bool print = argc > 4 && std::strcmp(argv[4], "--print") == 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    asio::io_context io;
    const Url login = split(argv[2]);
    http_get(io, login, "/oauth/userinfo", argv[3]);
    http_get(io, login, "/api/account?user_id=bench-user", argv[3]);

    const Url ws_url = split(argv[1]);
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve(ws_url.host, ws_url.port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(ws_url.host + ":" + ws_url.port, ws_url.target + "?userToken=" + argv[3]);
    ws.write(asio::buffer(std::string(R"({"type": "query", "query": "bench", "user_id": "bench-user", "attachments": []})")));
    // The frames are read straight from the socket in large chunks and only their headers
    // are looked at: no WebSocket layer per frame, no copy, no parsing.
    std::string buffer(256 * 1024, '\0');
    std::size_t have = 0;
    long frames = 0;
    for (bool done = false; !done;) {
      if (have == buffer.size()) buffer.resize(buffer.size() * 2);
      have += ws.next_layer().read_some(asio::buffer(buffer.data() + have, buffer.size() - have));
      std::size_t at = 0;
      for (;;) {
        if (have - at < 2) break;
        const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
        std::size_t len = p[1] & 0x7F, head = 2;
        if (len == 126) {
          if (have - at < 4) break;
          len = (std::size_t(p[2]) << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (have - at < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
          head = 10;
        }
        if (have - at < head + len) break;
        ++frames;
        const std::string_view text(buffer.data() + at + head, len);
        at += head + len;
        if (text.find(R"("type": "complete")") != std::string_view::npos) {
          done = true;
          break;
        }
      }
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
    }
    ws.write(asio::buffer(std::string(R"({"type": "terminate"})")));
    ws.close(websocket::close_code::normal);
    if (print)
      std::printf("%ld %.3f\n", frames,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor_reader: %s\n", e.what());
    return 1;
  }
  return 0;
}
