// Exchanges in a row with one server on one thread: the connection the last one left open
// is used again, and one the server dropped meanwhile costs a new one, never a failure.
#include <common/http_client.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace vornik::http_client {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 that answers every request "ok" on any number of connections and
// counts them; `then` decides what it does with a connection after its first answer.
class CountingHttpServer {
 public:
  enum class Then {
    keep,                   // keeps the connection open for more requests
    close,                  // closes it right after the answer (without saying so)
    close_on_next_request,  // takes the next request and closes without answering it
  };

  explicit CountingHttpServer(Then then) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, then] {
      for (;;) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        serving_ = socket.native_handle();
        if (stop_) return;
        ++connections_;
        serve(socket, then);
        serving_ = -1;
      }
    });
  }
  // The client may still hold its connection open: it is shut down under the reading thread.
  ~CountingHttpServer() {
    stop_ = true;
    if (const int fd = serving_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  int connections() const { return connections_; }

 private:
  static void serve(boost::asio::ip::tcp::socket& socket, Then then) {
    namespace asio = boost::asio;
    asio::streambuf request;
    boost::system::error_code ec;
    for (int answered = 0;; ++answered) {
      const std::size_t head = asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) return;
      request.consume(head);
      if (answered == 1 && then == Then::close_on_next_request) return;
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
      if (ec || then == Then::close) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> serving_{-1};
  std::thread thread_;
};

// The login calls of a run go one after the other to the same service.
TEST(HttpKeepAlive, CallsInARowShareOneConnection) {
  using Then = CountingHttpServer::Then;
  const struct {
    const char* label;
    Then then;
    int connections;
  } cases[] = {
      {"kept open", Then::keep, 1},
      {"closed after the answer", Then::close, 2},
      {"closed when the next request comes", Then::close_on_next_request, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CountingHttpServer server(c.then);
    Request request;
    request.target = parse_url(server.url());
    Limits limits;
    limits.connect = 5s;
    limits.total = 10s;
    for (int call = 0; call < 2; ++call) {
      const Response response = exchange(request, limits);
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(response.body, "ok");
    }
    EXPECT_EQ(server.connections(), c.connections);
  }
}

}  // namespace
}  // namespace vornik::http_client
