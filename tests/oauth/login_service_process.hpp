// Runs tests/fixtures/login_service.py for one test: a private control file, a request log and
// a pipe on its standard input, so the service also ends when the test process does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vornik::testing {

class LoginServiceProcess {
 public:
  using Json = nlohmann::ordered_json;

  // `dir` holds the control file and the request log.
  explicit LoginServiceProcess(std::filesystem::path dir)
      : control_(dir / "login_control.json"), log_(dir / "login_requests.jsonl") {
    control(Json::object());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(VORNIK_SOURCE_DIR) + "/tests/fixtures/login_service.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--control", control_.string(), "--log",
                                     log_.string(), "--lifetime", "300", "--exit-on-stdin-eof"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the login service fixture");
    }
    const std::string line = read_line(out[0]);
    ::close(out[0]);
    port_ = std::stoi(line);
  }

  LoginServiceProcess(const LoginServiceProcess&) = delete;
  LoginServiceProcess& operator=(const LoginServiceProcess&) = delete;

  ~LoginServiceProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the control file in one step; the service reads it for every request.
  void control(const Json& settings) const {
    const auto temp = control_.string() + ".tmp";
    std::ofstream(temp) << settings.dump();
    std::filesystem::rename(temp, control_);
  }

  // Every request so far, oldest first.
  std::vector<Json> requests() const {
    std::vector<Json> result;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) result.push_back(Json::parse(line));
    return result;
  }

 private:
  static std::string read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) throw std::runtime_error("login service fixture did not report its port");
      if (::read(fd, &c, 1) != 1) throw std::runtime_error("login service fixture ended early");
      if (c == '\n') return line;
      line += c;
    }
  }

  std::filesystem::path control_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace vornik::testing
