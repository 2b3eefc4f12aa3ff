// Opening the connection: against an agent that holds its first opening handshake, an
// unreachable one and one that rejects the upgrade; in process, so that the connect time-out
// and the pauses between attempts can be short.
#include <gtest/gtest.h>

#include "../../e2e/e2e_support.hpp"
#include "session_run.hpp"
#include "coroutine_runner.hpp"
#include "driver/session.hpp"
#include "shell/frontend.hpp"

namespace vornik::pilotdeck {
namespace {

// The client must drop the held attempt when its time runs out and succeed with the next one,
// instead of waiting on the held one for ever.
TEST(Connect, HeldUpgradeIsAbandonedAtTheConnectTimeOutAndRetried) {
  e2e::World world;
  const std::string url = world.start_agent(e2e::Json::object(), {"--stall-upgrades", "1"});
  testing::InProcessRun run(world, "tok-held");
  run.services.make_frontend = shell_frontend_factory();
  run.services.connect_timeout_seconds = 1.0;
  ParsedArgs args = parse_args({"--url", url, "--token", "tok-held", "--user-id", "u1", "--query", "hello",
                                "--plain-output", "--timeout", "60"});
  boost::asio::io_context io;
  const int status = vornik::test_support::run_to_end(io, run_cli(args, run.services));
  EXPECT_EQ(status, 0);
  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["query"], "hello");

  std::vector<double> upgrades;
  for (auto& rec : e2e::World::log_records(world.agent_log()))
    if (rec.value("event", "") == "upgrade") upgrades.push_back(rec["t"].get<double>());
  ASSERT_EQ(upgrades.size(), 2u);
  // The second attempt follows the time-out (1 s) plus the first back-off (1.5 s).
  EXPECT_GE(upgrades[1] - upgrades[0], 1.0);
  EXPECT_LT(upgrades[1] - upgrades[0], 15.0);
}

using testing::run_session;

TEST(ConnectFailures, UnreachableEndpointIsReportedWithStatusOne) {
  e2e::World world;
  world.start_login();
  e2e::RunResult r =
      run_session(world, {"--url", "ws://127.0.0.1:" + e2e::closed_port(), "--token", e2e::TOKEN, "--query", "hello"}, 0.05);
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("Failed to reach the websocket endpoint."), std::string::npos) << r.all();
  e2e::expect_no_secret(r);
}

TEST(ConnectFailures, RejectedUpgradeRefreshesTheSavedLoginOnce) {
  e2e::World world;
  world.start_login({{"userinfo", {{"tokens", {{"access-1", "alice"}, {"access-2", "alice"}}}}},
                     {"refresh", {{"accept", {"refresh-1"}}}}});
  world.save_login("access-1", "refresh-1");
  const std::string url = world.start_agent(e2e::Json::object(), {"--reject-status", "401", "--reject-count", "3"});
  e2e::RunResult r = run_session(world, {"--url", url, "--query", "hello"}, 0.05);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.out;
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["params"]["userToken"], "access-2");
  e2e::expect_no_secret(r, {"access-1", "access-2", "refresh-1", "refresh-2"});
}

TEST(ConnectFailures, RejectedUpgradeNeverSwapsAGivenTokenForTheSavedLogin) {
  e2e::World world;
  world.start_login({{"refresh", {{"accept", {"refresh-1"}}}}});
  world.save_login("access-1", "refresh-1");
  const std::string url = world.start_agent(e2e::Json::object(), {"--reject-status", "401"});
  e2e::RunResult r = run_session(world, {"--url", url, "--token", e2e::TOKEN, "--query", "hello"}, 0.05);
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("Authentication failed."), std::string::npos) << r.all();
  EXPECT_NE(r.out.find("HTTP 401"), std::string::npos) << r.all();
  for (auto& rec : e2e::World::log_records(world.login_log()))
    EXPECT_NE(rec.value("path", ""), "/oauth/token") << "the saved login was refreshed";
  e2e::expect_no_secret(r, {e2e::TOKEN, "access-1", "refresh-1"});
}

// Queries go on carrying the start-up token after a refresh (in the query settings), and an
// agent may repeat it: the debug lines mask it as the drawn text does. (A refresh after a lost
// connection: tests/e2e/shell_recovery_test.cpp, on a terminal.)
TEST(ConnectFailures, AfterARefreshAtTheConnectTheDebugLinesMaskTheStartUpToken) {
  e2e::World world;
  world.start_login({{"userinfo", {{"tokens", {{"access-1", "alice"}, {"access-2", "alice"}}}}},
                     {"refresh", {{"accept", {"refresh-1"}}}}});
  world.save_login("access-1", "refresh-1");
  e2e::Json tell = {{"send", {{"type", "agent_message"}, {"content", "you sent access-1\n"}}}};
  const std::string url = world.start_agent({{"tell", {tell, {{"send", {{"type", "complete"}}}}}}},
                                            {"--reject-status", "401", "--reject-count", "3"});
  e2e::RunResult r = run_session(world, {"--url", url, "--debug", "--query", "tell me"}, 0.05);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(world.agent_connects().at(0)["params"]["userToken"], "access-2");
  EXPECT_EQ(world.agent_received_of_type("query").at(0)["config"].value("user_token", ""), "access-1");
  EXPECT_NE(r.out.find("[DEBUG][RECV]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("you sent ***"), std::string::npos) << r.out;
  e2e::expect_no_secret(r, {"access-1", "access-2", "refresh-1", "refresh-2"});
}

}  // namespace
}  // namespace vornik::pilotdeck
