// Runs tests/fixtures/login_service.py for one test: a private control file, a request log and
// a pipe on its standard input, so the service also ends when the test process does.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_process.hpp"

namespace vornik::testing {

class LoginServiceProcess {
 public:
  using Json = nlohmann::ordered_json;

  // `dir` holds the control file and the request log.
  explicit LoginServiceProcess(std::filesystem::path dir)
      : control_(dir / "login_control.json"), log_(dir / "login_requests.jsonl") {
    control(Json::object());
    process_.start({.argv = {"/usr/bin/python3", std::string(VORNIK_SOURCE_DIR) + "/tests/fixtures/login_service.py",
                             "--control", control_.string(), "--log", log_.string(), "--lifetime", "300",
                             "--exit-on-stdin-eof"},
                    .name = "the login service fixture",
                    .stdin_pipe = true});
    port_ = std::stoi(process_.read_port());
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
  std::filesystem::path control_;
  std::filesystem::path log_;
  test_support::TestProcess process_;
  int port_ = 0;
};

}  // namespace vornik::testing
