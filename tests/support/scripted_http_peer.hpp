// A TCP server on 127.0.0.1 that takes one connection, reads the request's head and then does
// what the test scripted: answer with fixed bytes, repeat bytes until the client goes, reset
// the connection, or close without a word. It sends what a well-behaved server never would.
#pragma once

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

namespace vornik::test_support {

class ScriptedHttpPeer {
 public:
  enum class Then {
    answer,  // write `bytes` once, then close
    repeat,  // write `bytes` again and again (after `pause` each) until the client goes
    reset,   // close at once with a reset (no answer)
    close,   // close at once without an answer
  };

  ScriptedHttpPeer(Then then, std::string bytes = {}, std::chrono::milliseconds pause = {})
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, then, bytes = std::move(bytes), pause] {
      try {
        serve(then, bytes, pause);
      } catch (const std::exception&) {
        // The client went away; the test judges what it saw.
      }
    });
  }
  ~ScriptedHttpPeer() {
    stop_ = true;
    if (!accepted_) {  // nobody came: let the accept return
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    thread_.join();
  }
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  std::string port() const { return std::to_string(port_); }
  std::string url(const std::string& scheme = "http", const std::string& path = "/") const {
    return scheme + "://127.0.0.1:" + port() + path;
  }

 private:
  void serve(Then then, const std::string& bytes, std::chrono::milliseconds pause) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket = acceptor_.accept();
    accepted_ = true;
    if (stop_) return;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n");
    switch (then) {
      case Then::answer:
        asio::write(socket, asio::buffer(bytes));
        break;
      case Then::repeat:
        while (!stop_) {
          asio::write(socket, asio::buffer(bytes));
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        break;
      case Then::reset: {
        const ::linger now{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        break;
      }
      case Then::close:
        break;
    }
    socket.close();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace vornik::test_support
