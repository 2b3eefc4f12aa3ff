// Shared helpers of the client tests: running a coroutine to completion and the
// Python agent-service stand-in.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <wirelet/wirelet.hpp>

#include "coroutine_runner.hpp"
#include "test_process.hpp"

namespace wirelet_test {

namespace asio = boost::asio;
using vornik::wirelet::Json;

using vornik::test_support::run;

// tests/fixtures/ws_agent_server.py as a child process, one per test.
class AgentServer {
 public:
  explicit AgentServer(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(VORNIK_SOURCE_DIR) + "/tests/fixtures/ws_agent_server.py"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_.start({.argv = std::move(argv), .name = "the agent server fixture", .stdin_pipe = true});
    port_ = Json::parse(process_.read_port()).at("port").get<int>();
    // Drained all the time, so a chatty server never blocks on a full pipe.
    reader_ = std::thread([this] {
      for (auto line = process_.read_line(); line; line = process_.read_line())
        if (!line->empty()) lines_.push_back(Json::parse(*line));
    });
  }

  ~AgentServer() { stop(); }

  int port() const { return port_; }
  std::string url(const std::string& scenario) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
  }

  // Ends the server (it stops when its input closes) and gives every event it logged.
  std::vector<Json> stop() {
    if (reader_.joinable()) {
      process_.close_stdin();
      process_.wait(std::chrono::seconds(10));
      reader_.join();
    }
    return lines_;
  }

 private:
  vornik::test_support::TestProcess process_;
  int port_ = 0;
  std::thread reader_;
  std::vector<Json> lines_;
};

inline std::vector<Json> events_of(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

}  // namespace wirelet_test
