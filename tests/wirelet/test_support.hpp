// Shared helpers of the client tests: running a coroutine to completion and the
// Python agent-service stand-in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <wirelet/wirelet.hpp>

extern char** environ;

namespace wirelet_test {

namespace asio = boost::asio;
using vornik::wirelet::Json;

// Runs one coroutine on a fresh loop and rethrows its failure.
template <class F>
void run(F body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// tests/fixtures/ws_agent_server.py as a child process, one per test.
class AgentServer {
 public:
  AgentServer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = std::string(VORNIK_SOURCE_DIR) + "/tests/fixtures/ws_agent_server.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the fixture server");
    stdin_fd_ = in[1];
    out_ = fdopen(out[0], "r");
    auto first = read_line();
    if (first.empty()) throw std::runtime_error("fixture server printed no port");
    port_ = Json::parse(first).at("port").get<int>();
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
    std::vector<Json> events;
    for (std::string line = read_line(); !line.empty(); line = read_line()) events.push_back(Json::parse(line));
    fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return events;
  }

 private:
  std::string read_line() {
    std::string line;
    int c;
    while ((c = fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

inline std::vector<Json> events_of(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

}  // namespace wirelet_test
