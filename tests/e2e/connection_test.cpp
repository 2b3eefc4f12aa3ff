// Connection failures, token refresh at connect, a connection lost mid-turn and Ctrl+C.
#include <csignal>

#include "e2e_support.hpp"

namespace e2e {
namespace {

// An unreachable endpoint and rejected upgrades (the connect attempts and their pauses):
// tests/pilotdeck/driver/connect_test.cpp runs them in process, where the pauses can be short.

// The answer is cut off: the run reports the loss and fails instead of passing half an answer
// off as a complete one.
TEST(Connection, ConnectionDroppedMidTurnFailsTheRun) {
  World world;
  world.start_login();
  std::string url = world.start_agent(
      {{"drop", {{{"send", {{"type", "agent_message"}, {"content", "half an answer\n"}}}}, {{"drop", true}}}}});
  RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", "drop now"}, {}, 20s);
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("half an answer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Detail: connection closed by server: 1006"), std::string::npos) << r.out;
  // A one-shot run does not reconnect under a cut-off answer, and does not say it would.
  EXPECT_EQ(r.out.find("Reconnecting"), std::string::npos) << r.out;
  EXPECT_EQ(world.agent_connects().size(), 1u);
  expect_no_secret(r);
}

class CtrlC : public ::testing::Test {
 protected:
  void SetUp() override { world.start_login(); }

  // Starts a one-shot run and waits until the agent service has its query.
  void start(Child& child, const Json& script, const std::string& text) {
    std::string url = world.start_agent(script);
    world.spawn_vornik(child, {"--url", url, "--token", TOKEN, "--query", text, "--timeout", "20"});
    ASSERT_TRUE(World::eventually([&] { return !world.agent_received_of_type("query").empty(); }));
    ASSERT_TRUE(World::eventually([&] { return world.current_stdout().find("working") != std::string::npos; }));
  }

  World world;
};

TEST_F(CtrlC, FirstPressInterruptsTheTurn) {
  Child child;
  // The service reads the interrupt once its pause is over and answers "terminated".
  start(child, {{"slow", {{{"send", {{"type", "agent_message"}, {"content", "working\n"}}}}, {{"sleep", 1.0}}}}}, "slow");
  child.signal(SIGINT);
  RunResult r = world.collect(child, 15s);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Interrupt sent. Press Ctrl+C again to exit."), std::string::npos) << r.out;
  EXPECT_EQ(world.agent_received_of_type("interrupt").size(), 1u);
  EXPECT_EQ(r.out.find("Exiting (double Ctrl+C)"), std::string::npos);
  expect_no_secret(r);
}

TEST_F(CtrlC, SecondPressWithinTwoSecondsEndsTheProgram) {
  Child child;
  start(child, {{"stall", {{{"send", {{"type", "agent_message"}, {"content", "working\n"}}}}, {{"stall", true}}}}}, "stall");
  child.signal(SIGINT);
  ASSERT_TRUE(World::eventually([&] { return world.current_stdout().find("Interrupt sent") != std::string::npos; }));
  child.signal(SIGINT);
  RunResult r = world.collect(child, 10s);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Exiting (double Ctrl+C)"), std::string::npos) << r.out;
  expect_no_secret(r);
}

// Before the run's own handler exists (here: while the user lookup waits on the login service)
// Ctrl+C ends the run quietly with status 0, not by the signal.
TEST(CtrlCBeforeTheSession, EndsQuietlyWithStatusZero) {
  World world;
  world.start_login({{"userinfo", {{"delay", 30}}}});
  std::string url = world.start_agent();
  Child child;
  world.spawn_vornik(child, {"--url", url, "--token", TOKEN, "--query", "hello"});
  ASSERT_TRUE(World::eventually([&] {
    for (auto& rec : World::log_records(world.login_log()))
      if (rec.value("path", "") == "/oauth/userinfo") return true;
    return false;
  }));
  child.signal(SIGINT);
  RunResult r = world.collect(child, 10s);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(world.agent_received_of_type("query").empty());
}

}  // namespace
}  // namespace e2e
