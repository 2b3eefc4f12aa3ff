// Shared helpers of the client tests: running a coroutine to completion and the
// Python agent-service stand-in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <wirelet/wirelet.hpp>

#include "coroutine_runner.hpp"

extern char** environ;

namespace wirelet_test {

namespace asio = boost::asio;
using vornik::wirelet::Json;

using vornik::test_support::run;

// tests/fixtures/ws_agent_server.py as a child process, one per test.
class AgentServer {
 public:
  explicit AgentServer(const std::vector<std::string>& extra_args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = std::string(VORNIK_SOURCE_DIR) + "/tests/fixtures/ws_agent_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the fixture server");
    stdin_fd_ = in[1];
    out_fd_ = out[0];
    // Drained all the time, so a chatty server never blocks on a full pipe.
    reader_ = std::thread([this] {
      for (std::string line = read_line(); !line.empty(); line = read_line()) {
        std::lock_guard lock(mutex_);
        lines_.push_back(Json::parse(line));
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) throw std::runtime_error("fixture server printed no port");
    port_ = lines_.front().at("port").get<int>();
    lines_.erase(lines_.begin());
  }

  ~AgentServer() {
    if (pid_ > 0) stop();
  }

  int port() const { return port_; }
  std::string url(const std::string& scenario) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
  }

  // Ends the server and gives every event it logged.
  std::vector<Json> stop() {
    close(stdin_fd_);
    reader_.join();
    close(out_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return lines_;
  }

 private:
  // Raw reads: a FILE stream would be disturbed by fflush(nullptr) in gtest's output capture.
  std::string read_line() {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  bool ended_ = false;
};

inline std::vector<Json> events_of(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

}  // namespace wirelet_test
