// The session against an agent that holds its first opening handshake, in process so that
// the connect time-out can be short.
#include <gtest/gtest.h>

#include <fake_login_service.hpp>

#include "../../e2e/e2e_support.hpp"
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
  oauth::FakeLoginService login;
  login.user_ids["tok-held"] = std::string("u1");
  DriverServices services;
  services.login = &login;
  services.make_frontend = shell_frontend_factory();
  services.connect_timeout_seconds = 1.0;
  test_support::ScopedEnv home("HOME", world.home().string());  // for the run, and back afterwards
  ParsedArgs args = parse_args({"--url", url, "--token", "tok-held", "--user-id", "u1", "--query", "hello",
                                "--plain-output", "--timeout", "60"});
  boost::asio::io_context io;
  const int status = vornik::test_support::run_to_end(io, run_cli(args, services));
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

}  // namespace
}  // namespace vornik::pilotdeck
