/*
 * Runs shell_input_loop over a scripted reader and checks what each kind of typed line becomes: a
 * query, a skipped blank, an attachment action, a handled Ctrl+C, an exit, a failed reconnect, or
 * a turn cut short by stop. Loop builds on ShellHarness and assembles an InputLoopState from its
 * own members, so its counters and flags show what the loop did. Each read takes one scripted
 * entry. A test fills the script, may swap a callback in state(), and then runs the loop on the
 * harness's io_context until it returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/input_loop.hpp"
#include "shell_test_support.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// One scripted line, end of input (nullopt) or Ctrl+C ("^C").
using Script = std::deque<std::optional<std::string>>;

struct Loop : ShellHarness {
  async::Event prompt_ready{io.get_executor()};
  async::Event complete{io.get_executor()};
  // The loop writes this, and tests read it after the run; it is true once a query has been sent
  // and false when input ended before any query.
  bool turn_in_progress = false;
  Script script;
  std::vector<std::string> prompts;  // prompt and placeholder of each read
  std::vector<std::size_t> queue_sizes;  // queued attachments at each read
  int sigints = 0;
  int uploads = 0;
  // Makes build_query_attachments throw before it builds any records, so the pending queue is left
  // as it was.
  bool upload_fails = false;

  // These values are checked as copied into every query by the trimming test.
  Loop() {
    cfg.language = "zh";
    cfg.scenario = "general";
    // Every query ends its turn at once, as the receive loop would on "complete".
    client.after_query = [this] { complete.set(); };
  }

  // Builds a fresh state on each call over this Loop's members, and its callbacks capture this, so
  // the Loop must outlive both the state and the run. Tests may replace a callback in the returned
  // state before running it.
  InputLoopState state() {
    return InputLoopState{
        .stop_event = stop,
        .prompt_ready_event = prompt_ready,
        .query_complete_event = complete,
        .turn_in_progress = turn_in_progress,
        .pending_attachments = pending,
        .shell_input = nullptr,
        .cfg = cfg,
        .client = client,
        .renderer = renderer,
        .console = screen.console,
        .memlog = *store.store,
        .hide_session_details = false,
        .show_shell_banner = false,
        .use_prompt_shell = false,
        .debug = false,
        .system_prompt = std::string("be brief"),
        .workers = workers,
        .begin_reconnect = [](bool) {},
        .handle_sigint = [this] { ++sigints; },
        .build_query_attachments = [this]() -> boost::asio::awaitable<json> {
          ++uploads;
          // The message names the first queued path, so a failing upload needs at least one
          // attachment queued.
          if (upload_fails) throw std::runtime_error("Attachment not found: " + pending.front().path);
          json records = json::array();
          // Prefixes each queued path with /srv/, e.g. a.txt becomes /srv/a.txt, which is the
          // record the attachment test expects.
          for (const auto& a : pending) records.push_back({{"file_path", "/srv/" + a.path}});
          co_return records;
        },
        .upgrade = {},
        .choose_session = {},
        .plain_ask = {},
        .plain_reader = [this](std::string prompt, std::string placeholder) -> boost::asio::awaitable<std::string> {
          // Recorded before the script is consulted, so a read that ends input or is interrupted
          // still appears in prompts and queue_sizes.
          prompts.push_back(prompt + "|" + placeholder);
          queue_sizes.push_back(pending.size());
          // An empty script counts as end of input, so a test that scripts nothing ends at the
          // first prompt.
          if (script.empty()) throw console::EndOfInputError();
          auto next = script.front();
          script.pop_front();
          if (!next) throw console::EndOfInputError();
          if (*next == "^C") throw terminal::Interrupted();
          co_return *next;
        },
    };
  }

  void run() {
    auto st = state();
    run_to_end(io, shell_input_loop(st));
  }
};

// Of four reads, the blank line is skipped, the padded line is sent trimmed, and an unrecognised
// slash line is sent as a query; the final nullopt ends the session, so two queries result.
TEST(InputLoop, SendsTrimmedQueriesAndSkipsBlankLines) {
  Loop l;
  l.script = {"   ", "  hello there  ", "/foo bar", std::nullopt};
  l.run();
  ASSERT_EQ(l.client.queries.size(), 2u);
  EXPECT_EQ(l.client.queries[0].query, "hello there");
  EXPECT_EQ(l.client.queries[0].attachments, json::array());
  EXPECT_EQ(l.client.queries[0].scenario, "general");
  EXPECT_EQ(l.client.queries[0].language, "zh");
  EXPECT_EQ(l.client.queries[0].system_prompt, "be brief");
  EXPECT_EQ(l.client.queries[1].query, "/foo bar");
  EXPECT_TRUE(l.turn_in_progress);
  EXPECT_TRUE(l.stop.is_set());  // end of input ends the session
  EXPECT_EQ(l.prompts.front(), "\n> |Ask Vornik anything or type / for commands");
}

// No script is set, so the very first read throws EndOfInputError.
TEST(InputLoop, EndOfInputAtFirstPromptSendsNothing) {
  Loop l;
  l.run();
  EXPECT_TRUE(l.stop.is_set());
  EXPECT_TRUE(l.client.calls.empty());
  EXPECT_FALSE(l.turn_in_progress);
}

// Traced reads: "/attach a.txt" (queue 0), "first" (queue 1, first upload fails, nothing sent),
// "/attachments" (queue 1, lists it), "second" (queue 1, second upload succeeds and sends
// /srv/a.txt, queue emptied), "third" (queue 0), end (queue 0).
TEST(InputLoop, AttachmentsGoWithNextQueryAndFailedUploadKeepsThem) {
  Loop l;
  l.upload_fails = true;
  // The first query's upload fails, the second one's succeeds.
  l.script = {"/attach a.txt", "first", "/attachments", "second", "third", std::nullopt};
  auto st = l.state();
  auto original = st.build_query_attachments;
  int call = 0;
  // Wraps the original callback and clears upload_fails on the second call before delegating, so
  // only the first upload fails.
  st.build_query_attachments = [&]() -> boost::asio::awaitable<json> {
    if (++call == 2) l.upload_fails = false;
    co_return co_await original();
  };
  run_to_end(l.io, shell_input_loop(st));
  std::string out = l.screen.take();
  EXPECT_THAT(out, HasSubstr("failed to upload attachments: Attachment not found: a.txt\n"));
  EXPECT_THAT(out, HasSubstr("Queued attachments\n  1. a.txt\n"));
  ASSERT_EQ(l.client.queries.size(), 2u);
  EXPECT_EQ(l.client.queries[0].query, "second");
  EXPECT_EQ(l.client.queries[0].attachments, json::parse(R"([{"file_path":"/srv/a.txt"}])"));
  EXPECT_EQ(l.client.queries[1].attachments, json::array());
  EXPECT_TRUE(l.pending.empty());
  // The prompt after the failed upload still counted the queued file.
  EXPECT_EQ(l.queue_sizes, (std::vector<std::size_t>{0, 1, 1, 1, 0, 0}));
}

// A "^C" read calls handle_sigint once, and the loop prompts again instead of ending.
TEST(InputLoop, CtrlCAtPromptIsHandledAndTheShellGoesOn) {
  Loop l;
  l.script = {"^C", "still here", std::nullopt};
  l.run();
  EXPECT_EQ(l.sigints, 1);
  ASSERT_EQ(l.client.queries.size(), 1u);
  EXPECT_EQ(l.client.queries[0].query, "still here");
}

// After /exit there is exactly one prompt, so the second scripted line is never read.
TEST(InputLoop, ExitEndsWithoutPromptingAgain) {
  Loop l;
  l.script = {"/exit", "never read"};
  l.run();
  EXPECT_TRUE(l.stop.is_set());
  EXPECT_EQ(l.prompts.size(), 1u);
  EXPECT_TRUE(l.client.calls.empty());
}

// The /new reconnect throws an HTTP 503 error, which is printed; the loop keeps reading and sends
// the next line.
TEST(InputLoop, FailedReconnectIsReportedAndTheShellGoesOn) {
  Loop l;
  l.client.fail_reconnect = true;
  l.script = {"/new", "after", std::nullopt};
  l.run();
  std::string out = l.screen.take();
  EXPECT_THAT(out, HasSubstr("HTTP 503"));
  ASSERT_EQ(l.client.queries.size(), 1u);
  EXPECT_EQ(l.client.queries[0].query, "after");
}

// Stop is set instead of complete, so the wait for the turn must end on stop alone, and no second
// prompt follows.
TEST(InputLoop, StopDuringTurnEndsTheWait) {
  Loop l;
  l.client.after_query = [&l] { l.stop.set(); };  // e.g. a fatal connection loss
  l.script = {"q", "not read"};
  l.run();
  EXPECT_EQ(l.prompts.size(), 1u);
  EXPECT_FALSE(l.complete.is_set());
}

}  // namespace
}  // namespace vornik::pilotdeck
