/*
 * Tests the older session driver: how its shell turns typed lines into commands, the
 * purchase-credit hint, and whole sessions run in this process against the agent fixture of
 * e2e::World. The sessions cover a one-shot query, default answers to free-form questions,
 * connection failures with the saved-login refresh, and reconnection by /new and /resume. They
 * start either directly through run_cli_legacy_unused with the services of an InProcessRun or
 * through testing::run_session with a chosen runner. The agent and login fixtures' logs are then
 * read back to check what was sent, and StdinFrom feeds a scripted file as standard input for the
 * interactive case.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../e2e/e2e_support.hpp"
#include "legacy/legacy_session.hpp"
#include "../driver/session_run.hpp"
#include "terminal/terminal.hpp"
#include "../shell/shell_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// Matching is exact and case-sensitive: a capitalised name, extra words after an argument-less
// command, an unknown command or a command missing its required argument all fall back to an
// ordinary query with an empty argument.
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
  // Arguments are trimmed, so "/resume  t-1 " gives "t-1", and inner spaces survive as in "my
  // file.txt", but a tab does not separate a command from its argument.
  for (const auto& c : cases) {
    LegacyLine l = parse_legacy_shell_line(c.line);
    EXPECT_EQ(l.command, c.command) << c.line;
    EXPECT_EQ(l.argument, c.argument) << c.line;
  }
}

// Without a URL the hint falls back to PURCHASE_PAGE_URL; each take returns only what was printed
// since the previous one, so the two checks see one line each.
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
  testing::InProcessRun run(world, "tok-legacy");
  ParsedArgs args = parse_args({"--url", url, "--token", "tok-legacy", "--user-id", "u1", "--query", "hi there",
                                "--plain-output"});
  boost::asio::io_context io;
  // Exactly one query message must reach the agent, and the terminate message is awaited with
  // eventually rather than checked at once.
  int status = run_to_end(io, run_cli_legacy_unused(args, run.services));
  EXPECT_EQ(status, 0);
  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["query"], "hi there");
  EXPECT_TRUE(e2e::World::eventually([&] { return !world.agent_received_of_type("terminate").empty(); }));
}

// A free-form question in a non-interactive run gets --default-freeform-answer, else each
// driver's own answer: "later" on the live road, "稍后提供" on the older one.
TEST(LegacySession, UnansweredFreeFormQuestionGetsEachDriversOwnDefault) {
  // runner picks the driver under test, extra holds options appended to the base arguments, and
  // answer is what the agent must receive for the question.
  struct Case {
    const char* name;
    testing::SessionRunner runner;
    std::vector<std::string> extra;
    const char* answer;
  };
  // Given an empty --default-freeform-answer, the older driver still sends its own default.
  const Case cases[] = {
      {"live", &run_cli, {}, "later"},
      {"older", &run_cli_legacy_unused, {}, "稍后提供"},
      {"live, given", &run_cli, {"--default-freeform-answer", "soon"}, "soon"},
      {"older, given", &run_cli_legacy_unused, {"--default-freeform-answer", "soon"}, "soon"},
      {"older, empty", &run_cli_legacy_unused, {"--default-freeform-answer", ""}, "稍后提供"},
  };
  const e2e::Json ask = {{"type", "ask_message"}, {"message_id", "m-1"}, {"questions", {{{"question", "Why?"}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::World world;
    world.start_login({{"userinfo", {{"tokens", {{e2e::TOKEN, "alice"}}}}}});
    // The agent's "ask" script sends the question, waits for an answer and only then sends
    // complete.
    const std::string url = world.start_agent(
        {{"ask", {{{"send", ask}}, {{"wait_answer", true}}, {{"send", {{"type", "complete"}}}}}}});
    std::vector<std::string> args{"--url", url, "--token", e2e::TOKEN, "--query", "ask me", "--non-interactive"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const e2e::RunResult r = testing::run_session(world, args, 0.05, std::nullopt, c.runner);
    EXPECT_EQ(r.status, 0) << r.all();
    const auto answers = world.agent_received_of_type("ask_message");
    ASSERT_EQ(answers.size(), 1u);
    // The answer comes back as an object mapping each question's text to its answer.
    EXPECT_EQ(answers[0]["answers"], e2e::Json({{"Why?", c.answer}}));
  }
}

// Opening the connection goes through the same owner as the live driver's: one refresh of
// the saved login after an authentication failure, never of a given token; the older loop's
// own texts and statuses.
TEST(LegacySession, ConnectFailuresKeepTheirTextsAndRefreshOnlyTheSavedLogin) {
  // A rejections value of -1 makes the agent refuse every upgrade with 401, and a null
  // connected_with means no connection may be accepted.
  struct Case {
    const char* name;
    bool saved_login;       // else the run is given a token
    bool reachable;         // else nothing listens at the address
    int rejections;         // upgrades answered 401 (-1: all)
    int status;
    const char* text;
    const char* connected_with;  // the token of the one accepted connection, if any
  };
  // In the first case the agent refuses three upgrades, yet the run ends with status 0 and one
  // connection carrying the refreshed access-2.
  const Case cases[] = {
      {"saved login refreshed once", true, true, 3, 0, "You said: hello", "access-2"},
      {"given token never swapped", false, true, -1, 1,
       "Authentication failed: token is missing, invalid, or expired.", nullptr},
      {"unreachable agent", false, false, 0, 1, "Failed to connect:", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::World world;
    world.start_login({{"userinfo",
                        {{"tokens", {{"access-1", "alice"}, {"access-2", "alice"}, {e2e::TOKEN, "alice"}}}}},
                       {"refresh", {{"accept", {"refresh-1"}}}}});
    // The saved login exists in every case, so the given-token cases check that it is left unused
    // and never refreshed.
    world.save_login("access-1", "refresh-1");
    // The default address points at a closed port; only reachable cases replace it with a live
    // agent that rejects the given number of upgrades.
    std::string url = "ws://127.0.0.1:" + e2e::closed_port();
    if (c.reachable)
      url = world.start_agent(e2e::Json::object(),
                              {"--reject-status", "401", "--reject-count", std::to_string(c.rejections)});
    std::vector<std::string> args{"--url", url, "--query", "hello"};
    if (!c.saved_login) args.insert(args.end(), {"--token", e2e::TOKEN});
    e2e::RunResult r = testing::run_session(world, args, 0.05, std::nullopt, &run_cli_legacy_unused);
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_THAT(r.out, HasSubstr(c.text));
    bool refreshed = false;
    // Any login-log record with path /oauth/token counts as a refresh, and one must appear exactly
    // when the run relied on the saved login.
    for (auto& rec : e2e::World::log_records(world.login_log()))
      if (rec.value("path", "") == "/oauth/token") refreshed = true;
    EXPECT_EQ(refreshed, c.saved_login);
    if (c.reachable) {
      auto connects = world.agent_connects();
      ASSERT_EQ(connects.size(), c.connected_with ? 1u : 0u);
      if (c.connected_with) {
        EXPECT_EQ(connects[0]["params"]["userToken"], c.connected_with);
      }
    }
    // No access or refresh token may show up in the run's output, whether or not it was used.
    e2e::expect_no_secret(r, {e2e::TOKEN, "access-1", "access-2", "refresh-1"});
  }
}

// Standard input reads from a file while it lives.
class StdinFrom {
 public:
  // The original standard input is duplicated first so the destructor can put it back; the opened
  // descriptor is closed after dup2 because descriptor 0 now refers to the file.
  explicit StdinFrom(const std::filesystem::path& file) : saved_(::dup(STDIN_FILENO)) {
    int fd = ::open(file.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // Owned copy of the original standard input, restored onto descriptor 0 and closed on
  // destruction.
  int saved_;
};

// /new and /resume open the new connection through the same owner as the live driver's,
// and the next query goes out on it.
TEST(LegacySession, NewAndResumeReconnectAndTheNextQueryIsAnswered) {
  e2e::World world;
  const std::string url = world.start_agent();
  testing::InProcessRun run(world, "tok-legacy");
  // Scripted input: /new, then /resume back to the starting thread, then one query.
  e2e::write_file(world.root() / "stdin.txt", "/new\n/resume t-start\nhello\n");
  StdinFrom input(world.root() / "stdin.txt");
  testing::CapturedStdout out(world.root() / "stdout.txt");
  ParsedArgs args = parse_args({"--url", url, "--token", "tok-legacy", "--user-id", "u1", "--thread-id", "t-start",
                                "--plain-output"});
  boost::asio::io_context io;
  const int status = run_to_end(io, run_cli_legacy_unused(args, run.services));
  const std::string text = out.text();
  EXPECT_EQ(status, 0) << text;
  EXPECT_THAT(text, HasSubstr("You said: hello")) << text;
  auto connects = world.agent_connects();
  // Three connections in order: the first for t-start, one for the new thread from /new, and one
  // back to t-start from /resume.
  ASSERT_EQ(connects.size(), 3u) << text;
  EXPECT_EQ(connects[0]["params"].value("thread_id", ""), "t-start");
  EXPECT_NE(connects[1]["params"].value("thread_id", ""), "t-start");
  EXPECT_EQ(connects[2]["params"].value("thread_id", ""), "t-start");
  auto queries = world.agent_received_of_type("query");
  // Only the plain line is sent as a query; the slash commands are not.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["query"], "hello");
}

}  // namespace
}  // namespace vornik::pilotdeck
