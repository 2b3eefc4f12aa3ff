// A TCP server on 127.0.0.1 that takes one connection, reads the request's head and then does
// what the test scripted: answer with fixed bytes, repeat bytes until the client goes, reset
// the connection, or close without a word.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "one_connection_server.hpp"

namespace vornik::test_support {

class ScriptedHttpPeer : public OneConnectionServer {
 public:
  enum class Then {
    answer,  // write `bytes` once, then close
    repeat,  // write `bytes` again and again (after `pause` each) until the client goes
    reset,   // close at once with a reset (no answer)
    close,   // close at once without an answer
  };

  ScriptedHttpPeer(Then then, std::string bytes = {}, std::chrono::milliseconds pause = {}) {
    start([this, then, bytes = std::move(bytes), pause](boost::asio::ip::tcp::socket& socket) {
      serve(socket, then, bytes, pause);
    });
  }
  ~ScriptedHttpPeer() { finish(); }

  std::string url(const std::string& scheme = "http", const std::string& path = "/") const {
    return scheme + "://127.0.0.1:" + port() + path;
  }

 private:
  void serve(boost::asio::ip::tcp::socket& socket, Then then, const std::string& bytes,
             std::chrono::milliseconds pause) {
    namespace asio = boost::asio;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n");
    switch (then) {
      case Then::answer:
        asio::write(socket, asio::buffer(bytes));
        break;
      case Then::repeat:
        while (!stopping()) {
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
};

}  // namespace vornik::test_support
