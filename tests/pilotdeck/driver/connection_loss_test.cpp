// Whole sessions against fixture services whose connection drops, run in process so that the
// pauses before reconnects can be short.
#include <gtest/gtest.h>

#include "session_run.hpp"

namespace vornik::pilotdeck {
namespace {

using testing::run_session;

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
  world.start_login();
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

  args.insert(args.end(), {"--token", e2e::TOKEN});
  e2e::RunResult r = run_session(world, args, c.backoff_seconds, lines);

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

// When the reconnect fails the session ends with the connection's one report; the waiting
// line is not sent and adds no second report of its own.
TEST(ShellLoss, LineDuringAFailedReconnectEndsWithOneReport) {
  e2e::World world;
  world.start_login();
  const std::string url =
      world.start_agent({{"drop", {{{"drop", true}}}}}, {"--accept-first", "1", "--reject-status", "503"});
  e2e::RunResult r = run_session(world, {"--url", url, "--token", e2e::TOKEN}, 0.05,
                                 std::vector<std::string>{"drop now", "after the drop"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string report = "Error: Failed to reach the websocket endpoint.";
  const auto first = r.out.find(report);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(report, first + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WebSocket is not connected"), std::string::npos) << r.out;
  const auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["query"], "drop now");
}

}  // namespace
}  // namespace vornik::pilotdeck
