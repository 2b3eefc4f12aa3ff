#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fake_login_service.hpp>

#include "../../e2e/e2e_support.hpp"
#include "legacy/legacy_session.hpp"
#include "terminal/terminal.hpp"
#include "../shell/shell_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

TEST(LegacyShell, LinesMatchCommandsExactly) {
  struct Case {
    const char* line;
    LegacyCommand command;
    const char* argument;
  };
  const Case cases[] = {
      {"/exit", LegacyCommand::quit, ""},
      {"/quit", LegacyCommand::quit, ""},
      {"/help", LegacyCommand::help, ""},
      {"/Help", LegacyCommand::query, ""},
      {"/help me", LegacyCommand::query, ""},
      {"/frob", LegacyCommand::query, ""},
      {"/thinking", LegacyCommand::thinking, ""},
      {"/thinking ab12", LegacyCommand::thinking, "ab12"},
      {"/new", LegacyCommand::new_thread, ""},
      {"/resume", LegacyCommand::query, ""},
      {"/resume  t-1 ", LegacyCommand::resume, "t-1"},
      {"/resume\tt-1", LegacyCommand::query, ""},
      {"/attach", LegacyCommand::query, ""},
      {"/attach my file.txt", LegacyCommand::attach, "my file.txt"},
      {"/attachments", LegacyCommand::attachments, ""},
      {"/detach", LegacyCommand::query, ""},
      {"/detach 2", LegacyCommand::detach, "2"},
      {"/upgrade", LegacyCommand::upgrade, ""},
      {"hello", LegacyCommand::query, ""},
  };
  for (const auto& c : cases) {
    LegacyLine l = parse_legacy_shell_line(c.line);
    EXPECT_EQ(l.command, c.command) << c.line;
    EXPECT_EQ(l.argument, c.argument) << c.line;
  }
}

TEST(LegacyShell, PurchaseHintNamesTheConfiguredPage) {
  Screen s;
  print_purchase_credit_hint(*s.console, "https://shop.test/buy");
  EXPECT_EQ(s.take(), "Need more credits? Visit https://shop.test/buy to purchase additional usage.\n");
  print_purchase_credit_hint(*s.console);
  EXPECT_EQ(s.take(), "Need more credits? Visit " + std::string(PURCHASE_PAGE_URL) + " to purchase additional usage.\n");
}

// The older driver's one-shot road against the agent fixture, in process.
TEST(LegacySession, OneShotQueryEndsCompleted) {
  e2e::World world;
  std::string url = world.start_agent();
  oauth::FakeLoginService login;
  login.user_ids["tok-legacy"] = std::string("u1");
  terminal::Output output;
  DriverServices services;
  services.login = &login;
  services.output = &output;
  test_support::ScopedEnv home("HOME", world.home().string());
  ParsedArgs args = parse_args({"--url", url, "--token", "tok-legacy", "--user-id", "u1", "--query", "hi there",
                                "--plain-output"});
  boost::asio::io_context io;
  int status = run_to_end(io, run_cli_legacy_unused(args, services));
  EXPECT_EQ(status, 0);
  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["query"], "hi there");
  EXPECT_TRUE(e2e::World::eventually([&] { return !world.agent_received_of_type("terminate").empty(); }));
}

}  // namespace
}  // namespace vornik::pilotdeck
