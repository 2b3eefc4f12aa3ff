// Whole sessions of the program run in this process against the fixture services, so that
// the connect time-out and the pauses before reconnects can be short.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fake_login_service.hpp>

#include "../../e2e/e2e_support.hpp"
#include "driver/session.hpp"
#include "driver_test_support.hpp"
#include "scoped_env.hpp"
#include "shell/frontend.hpp"

namespace vornik::pilotdeck::testing {

// Standard output of the process goes to a file while it lives.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::filesystem::path& file) : path_(file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  std::string text() {
    restore();
    return e2e::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// The services of a run in this process whose login service knows `token` as user u1, with
// HOME in the world while it lives. Tests set what else the run needs on `services`.
struct InProcessRun {
  InProcessRun(e2e::World& world, const std::string& token) : home("HOME", world.home().string()) {
    login.user_ids[token] = std::string("u1");
    services.login = &login;
    services.output = &output;
  }
  InProcessRun(const InProcessRun&) = delete;
  InProcessRun& operator=(const InProcessRun&) = delete;

  oauth::FakeLoginService login;
  terminal::Output output;
  DriverServices services;
  test_support::ScopedEnv home;
};

using SessionRunner = boost::asio::awaitable<int> (*)(ParsedArgs, DriverServices);

// One session of the program in this process against the world's services (its login
// service through the real client). Without `lines` the session reads standard input as the
// program would; with them the shell reads them and then meets the end of its input.
// `runner` is the driver that runs it.
inline e2e::RunResult run_session(e2e::World& world, std::vector<std::string> args, double backoff_seconds,
                                  std::optional<std::vector<std::string>> lines = std::nullopt,
                                  SessionRunner runner = &run_cli) {
  test_support::ScopedEnv env("HOME", world.home().string());
  env.set("VORNIK_NO_BROWSER", "1");
  if (!world.login_url().empty()) env.set("VORNIK_OAUTH_BASE_URL", world.login_url());
  auto login = oauth::make_login_service();
  terminal::Output output;
  DriverServices services;
  services.login = login.get();
  services.output = &output;
  services.reconnect_backoff_seconds = backoff_seconds;
  services.connect_timeout_seconds = 5.0;
  if (lines) {
    auto script = *lines;
    services.make_frontend = [script](const FrontendSetup&) {
      auto frontend = std::make_unique<testing::FakeFrontend>();
      for (const auto& line : script) frontend->script.emplace_back(line);
      return std::unique_ptr<Frontend>(std::move(frontend));
    };
  } else {
    services.make_frontend = shell_frontend_factory();
  }
  args.insert(args.end(), {"--plain-output", "--timeout", "60"});
  ParsedArgs parsed = parse_args(args);
  e2e::RunResult result;
  CapturedStdout captured(world.root() / "stdout.txt");
  boost::asio::io_context io;
  result.status = vornik::test_support::run_to_end(io, runner(parsed, services));
  result.out = captured.text();
  return result;
}

}  // namespace vornik::pilotdeck::testing
