/*
 * Tests choosing a saved session three ways: choose_session_from_answer turns a typed answer into
 * a thread id, pick_saved_session_plain prints a numbered list and asks through a PlainAsk
 * callback, and pick_saved_session picks records from the store to show. Coroutine paths run to
 * completion on a local io_context, and printed output is read back from Screen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/session_picker.hpp"
#include "shell_test_support.hpp"
#include "cleaned_text.hpp"

namespace vornik::pilotdeck {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// The first id is padded, so the cases show that ids are compared and returned trimmed.
std::vector<LocalSavedSessionRecord> three() {
  return {json{{"thread_id", " t-one "}}, json{{"thread_id", "t-two"}}, json{{"thread_id", "t-three"}}};
}

TEST(SessionPickerPlain, AnswersChooseByNumberOrExactId) {
  struct Case {
    const char* answer;
    std::optional<std::string> chosen;
  };
  // An empty answer picks the first row, and numbers are trimmed, 1-based and accept leading
  // zeros. Zero, negatives, numbers past the count and numbers too large to parse choose nothing.
  // Id matches are exact after trimming and case-sensitive.
  const Case cases[] = {
      {"", "t-one"},          {"   ", "t-one"},       {"2", "t-two"},
      {" 3 ", "t-three"},     {"02", "t-two"},        {"0", std::nullopt},
      {"4", std::nullopt},    {"99999999999999999999999", std::nullopt},
      {" t-two ", "t-two"},   {"T-TWO", std::nullopt}, {"t-one", "t-one"},
      {"-1", std::nullopt},   {"nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_session_from_answer(three(), c.answer), c.chosen) << c.answer;

  // A digit answer out of range is still compared with the thread ids.
  std::vector<LocalSavedSessionRecord> numeric{json{{"thread_id", "a"}}, json{{"thread_id", "7"}}};
  EXPECT_EQ(choose_session_from_answer(numeric, "7"), "7");
  // A chosen record without a thread id chooses nothing.
  std::vector<LocalSavedSessionRecord> blank{json{{"thread_id", "  "}}};
  EXPECT_EQ(choose_session_from_answer(blank, ""), std::nullopt);
}

TEST(SessionPickerPlain, PrintsNumberedListAndAsksWithDefault) {
  boost::asio::io_context io;
  Screen s;
  std::string asked;
  std::optional<std::string> offered;
  // Records both the prompt and the offered default, then answers "2".
  PlainAsk ask = [&](std::string prompt, std::optional<std::string> def) -> boost::asio::awaitable<std::string> {
    asked = prompt;
    offered = def;
    co_return std::string("2");
  };
  EXPECT_EQ(run_to_end(io, pick_saved_session_plain(three(), *s.console, ask, cleaned)), "t-two");
  EXPECT_EQ(asked, "Resume session");
  // The offered default is "1", which is why an empty answer resolves to the first row.
  EXPECT_EQ(offered, "1");
  std::string out = s.take();
  EXPECT_THAT(out, HasSubstr("Resume a previous session\nSort: Updated at\n"
                             "Thread ID                              Updated at      Created at\n  1. "));
  EXPECT_THAT(out, HasSubstr("\n  2. t-two"));
  EXPECT_THAT(out, HasSubstr("\n  3. t-three"));

  // Ending input at the prompt yields no choice rather than an exception.
  PlainAsk closed = [](std::string, std::optional<std::string>) -> boost::asio::awaitable<std::string> {
    throw console::EndOfInputError();
    co_return std::string();
  };
  EXPECT_EQ(run_to_end(io, pick_saved_session_plain(three(), *s.console, closed, cleaned)), std::nullopt);
  // Ctrl+C at the prompt chooses nothing either.
  PlainAsk interrupted = [](std::string, std::optional<std::string>) -> boost::asio::awaitable<std::string> {
    throw PromptInterrupted();
    co_return std::string();
  };
  EXPECT_EQ(run_to_end(io, pick_saved_session_plain(three(), *s.console, interrupted, cleaned)), std::nullopt);
}

// With an empty store, the notice is printed and nothing is chosen. With only another endpoint's
// record, that record is listed and chosen via the default answer. Once a record exists for this
// endpoint and user, only it is listed.
TEST(SessionPickerListing, FallsBackToAnyEndpointThenToNotice) {
  boost::asio::io_context io;
  TempStore store;
  Screen s;
  // Always answers empty, so the default first row is taken.
  PlainAsk first = [](std::string, std::optional<std::string>) -> boost::asio::awaitable<std::string> {
    co_return std::string();
  };

  SessionPickerIo none{*s.console, nullptr, first, false, cleaned};
  EXPECT_EQ(run_to_end(io, pick_saved_session(none, *store.store, std::string("ws://a"), std::string("u"))),
            std::nullopt);
  EXPECT_EQ(s.take(), "No saved sessions found.\n");

  store.store->upsert_session({.thread_id = "other-endpoint", .endpoint = "ws://b", .user_id = "v"});
  SessionPickerIo io_plain{*s.console, nullptr, first, false, cleaned};
  EXPECT_EQ(run_to_end(io, pick_saved_session(io_plain, *store.store, std::string("ws://a"), std::string("u"))),
            "other-endpoint");
  EXPECT_THAT(s.take(), HasSubstr("1. other-endpoint"));

  store.store->upsert_session({.thread_id = "mine", .endpoint = "ws://a", .user_id = "u"});
  EXPECT_EQ(run_to_end(io, pick_saved_session(io_plain, *store.store, std::string("ws://a"), std::string("u"))),
            "mine");
  EXPECT_THAT(s.take(), ::testing::Not(HasSubstr("other-endpoint")));
}

}  // namespace
}  // namespace vornik::pilotdeck
