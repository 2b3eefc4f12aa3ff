// A server on 127.0.0.1 that takes one connection on a thread of its own and plays a test's
// script on it: the base of the byte-level peers that send what a well-behaved server never
// would.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vornik::test_support {

class OneConnectionServer {
 public:
  OneConnectionServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
  }
  ~OneConnectionServer() { finish(); }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  std::string port() const { return std::to_string(port_); }

 protected:
  // Runs `serve` on the accepted connection; an error there (the client went away) ends it
  // quietly, and the test judges what the client saw.
  void start(std::function<void(boost::asio::ip::tcp::socket&)> serve) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      try {
        boost::asio::ip::tcp::socket socket = acceptor_.accept();
        accepted_ = true;
        if (!stop_) serve(socket);
      } catch (const std::exception&) {
      }
    });
  }
  // Ends the script's thread; a peer whose script reads its own members calls this first in
  // its destructor.
  void finish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    if (!accepted_) {  // nobody came: let the accept return
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    thread_.join();
  }
  bool stopping() const { return stop_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace vornik::test_support
