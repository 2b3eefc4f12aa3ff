// Whole sessions against fixture services whose connection drops, run in process so that the
// pauses before reconnects can be short.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "../../e2e/e2e_support.hpp"
#include "driver/session.hpp"
#include "driver_test_support.hpp"
#include "shell/frontend.hpp"

namespace vornik::pilotdeck {
namespace {

using namespace std::chrono_literals;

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

struct SessionResult {
  int status = -1;
  std::string out;
};

// One session of the program against the world's services. Without `lines` the run is a
// one-shot query; with them the shell reads them and then meets the end of its input.
SessionResult run_session(e2e::World& world, std::vector<std::string> args, double backoff_seconds,
                          std::optional<std::vector<std::string>> lines = std::nullopt) {
  oauth::FakeLoginService login;
  login.user_ids[e2e::TOKEN] = std::string("u1");
  DriverServices services;
  services.login = &login;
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
  std::vector<std::string> argv{"--token", e2e::TOKEN, "--user-id", "u1", "--plain-output", "--timeout", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ScopedEnv home("HOME", world.home().string());
  ParsedArgs parsed = parse_args(argv);
  SessionResult result;
  CapturedStdout captured(world.root() / "stdout.txt");
  boost::asio::io_context io;
  result.status = vornik::test_support::run_to_end(io, run_cli(parsed, services));
  result.out = captured.text();
  return result;
}

struct LossWhileSending {
  const char* name;
  bool shell;
  double upload_seconds;   // how long the file service takes over the upload
  double backoff_seconds;  // the pause before reconnecting
  bool reconnect_fails;
};

void PrintTo(const LossWhileSending& c, std::ostream* os) { *os << c.name; }

class ConnectionLostWhileSending : public ::testing::TestWithParam<LossWhileSending> {};

// The agent drops the first connection while the attachment goes up: the query is sent on
// the new connection and its answer awaited, or, when no new connection comes, the turn
// ends with the connection's report (a one-shot run with status 1).
TEST_P(ConnectionLostWhileSending, TheTurnWaitsForTheNewConnection) {
  const LossWhileSending& c = GetParam();
  e2e::World world;
  std::vector<std::string> agent_options{"--drop-first-after", "0.3"};
  if (c.reconnect_fails) agent_options.insert(agent_options.end(), {"--accept-first", "1", "--reject-status", "503"});
  const std::string url = world.start_agent(e2e::Json::object(), agent_options);
  const std::string files = world.start_files({"--delay", std::to_string(c.upload_seconds)});
  const auto file = world.root() / "notes.txt";
  e2e::write_file(file, "some notes");
  std::vector<std::string> args{"--url", url, "--file-api-url", files, "--attachment", file.string()};
  if (!c.shell) args.insert(args.end(), {"--query", "with a file"});
  std::optional<std::vector<std::string>> lines;
  if (c.shell) lines = std::vector<std::string>{"with a file"};

  SessionResult r = run_session(world, args, c.backoff_seconds, lines);

  EXPECT_NE(r.out.find("uploaded 1 attachment(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection lost. Reconnecting (attempt 1/3)..."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("CLI invocation failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Operation canceled"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WebSocket is not connected"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(e2e::TOKEN), std::string::npos) << r.out;
  const auto queries = world.agent_received_of_type("query");
  if (c.reconnect_fails) {
    const std::string report = "Error: Failed to reach the websocket endpoint.";
    const auto first = r.out.find(report);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(report, first + 1), std::string::npos) << r.out;
    EXPECT_TRUE(queries.empty());
    // A shell session that loses its connection for good ends as any such session does.
    EXPECT_EQ(r.status, c.shell ? 0 : 1) << r.out;
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("You said: with a file"), std::string::npos) << r.out;
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(world.agent_connects().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothRoads, ConnectionLostWhileSending,
    ::testing::Values(
        // The reconnect is done before the upload ends.
        LossWhileSending{"OneShotUploadOutlastsTheReconnect", false, 1.5, 0.3, false},
        LossWhileSending{"ShellUploadOutlastsTheReconnect", true, 1.5, 0.3, false},
        // The upload ends during the pause before the reconnect.
        LossWhileSending{"OneShotUploadEndsDuringThePause", false, 0.6, 1.5, false},
        LossWhileSending{"ShellUploadEndsDuringThePause", true, 0.6, 1.5, false},
        LossWhileSending{"OneShotReconnectFails", false, 0.6, 0.2, true},
        LossWhileSending{"ShellReconnectFails", true, 0.6, 0.2, true}),
    [](const ::testing::TestParamInfo<LossWhileSending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornik::pilotdeck
