// The floor of the streaming benchmark: the least a client can do for one query, with
// blocking calls and no parsing. It makes the two login-service calls a vornik run makes
// (on one kept-alive connection), connects, sends the query, reads frames until the one
// whose type is "complete" (found by a plain search), sends terminate and closes. Prints
// nothing unless told to. The server sends nothing after "complete" until the close, so
// reading past the WebSocket layer leaves it in step.
//
// Built twice: floor_reader speaks ws:// and http:// and does not link OpenSSL;
// floor_reader_tls (FLOOR_TLS) speaks wss:// and https:// on the system OpenSSL, with the
// chain checked against the default trust store (SSL_CERT_FILE applies) and the host name
// or address checked against the certificate.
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
#ifdef FLOOR_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

#ifdef FLOOR_TLS
namespace ssl = asio::ssl;
using Transport = beast::ssl_stream<tcp::socket>;
#else
using Transport = tcp::socket;
#endif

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

// A connected (and, over TLS, verified) stream to `url`'s host.
struct Connector {
  asio::io_context io;
#ifdef FLOOR_TLS
  ssl::context ctx{ssl::context::tls_client};
  Connector() {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  }
#endif

  void connect(Transport& stream, const Url& url) {
    tcp::resolver resolver(io);
    auto& socket = beast::get_lowest_layer(stream);
    asio::connect(socket, resolver.resolve(url.host, url.port));
    socket.set_option(tcp::no_delay(true));
#ifdef FLOOR_TLS
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    if (ec) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    stream.handshake(ssl::stream_base::client);
#endif
  }

  Transport make() {
#ifdef FLOOR_TLS
    return Transport(io, ctx);
#else
    return Transport(io);
#endif
  }
};

void http_get(Transport& stream, const Url& base, const std::string& target, const std::string& token) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, base.host);
  req.set(http::field::authorization, "Bearer " + token);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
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
    Connector net;
    const Url login = split(argv[2]);
    {
      Transport http_stream = net.make();
      net.connect(http_stream, login);
      http_get(http_stream, login, "/oauth/userinfo", argv[3]);
      http_get(http_stream, login, "/api/account?user_id=bench-user", argv[3]);
      beast::error_code ec;
      beast::get_lowest_layer(http_stream).shutdown(tcp::socket::shutdown_both, ec);
    }

    const Url ws_url = split(argv[1]);
    websocket::stream<Transport> ws(net.make());
    net.connect(ws.next_layer(), ws_url);
    ws.handshake(ws_url.host + ":" + ws_url.port, ws_url.target + "?userToken=" + argv[3]);
    ws.write(asio::buffer(std::string(R"({"type": "query", "query": "bench", "user_id": "bench-user", "attachments": []})")));
    // The frames are read straight from the stream in large chunks and only their headers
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
