// The interactive input loop over a scripted frontend: what is sent as a turn, what runs as
// a command, and how the loop goes on after failures.
#include <gmock/gmock.h>

#include <atomic>
#include <future>

#include "driver/constants.hpp"
#include "driver/input_loop.hpp"
#include "driver/task.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using ::testing::HasSubstr;

struct Loop : testing::OfflineSession {
  testing::FakeChannel channel;
  int sigints = 0;
  int uploads = 0;
  bool upload_fails = false;
  std::vector<std::exception_ptr> reported;

  Loop() {
    cfg.file_api_url = "http://files.test";
    cfg.language = "zh";
    cfg.scenario = "general";
    // Every query ends its turn at once, as the receive loop would on "complete".
    channel.after_query = [this] { turn.end(TurnEnd::completed); };
    state.upload = upload();
    query_channel = &channel;
    rebuild_client();
  }

  UploadFunction upload() {
    return [this](boost::asio::thread_pool&, cargate::UploadSettings,
                  std::vector<cargate::LocalAttachment> list) -> boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> {
      ++uploads;
      if (upload_fails) throw std::runtime_error("Attachment not found: " + list.front().path);
      std::vector<cargate::AttachmentRecord> records;
      for (const auto& a : list) records.push_back({{"file_path", "/srv/" + a.path}});
      co_return records;
    };
  }

  // The loop as the session builds it; `held`: the prompt waits for the replay gate and for
  // open questions.
  std::unique_ptr<InputLoop> make(bool held = false) {
    sender = std::make_unique<Turn>(Turn::Parts{
        .run = context, .connection = *connection, .state = state, .system_prompt = std::string("be brief")});
    return std::make_unique<InputLoop>(InputLoop::Parts{.run = context,
                                                        .frontend = frontend,
                                                        .turn = *sender,
                                                        .prompt_ready = held ? &gate->prompt_ready() : nullptr,
                                                        .no_question = held ? &turn.no_question() : nullptr,
                                                        .prompt_state =
                                                            [this] {
                                                              InteractivePromptState prompt;
                                                              prompt.pending_attachment_count =
                                                                  static_cast<int>(state.attachments.size());
                                                              return prompt;
                                                            },
                                                        .on_interrupt = [this] { ++sigints; },
                                                        .report = [this](std::exception_ptr e) { reported.push_back(e); }});
  }

  void run() {
    auto loop = make();
    testing::run_to_end(io, loop->run());
  }

  // Runs the loop as a task; step() lets it go on.
  void start(bool held) {
    loop = make(held);
    task = Task::spawn(io.get_executor(), loop->run());
    step();
  }
  void step(std::chrono::milliseconds time = std::chrono::milliseconds(0)) {
    if (time.count() > 0) {
      io.restart();
      io.run_for(time);
    }
    testing::settle(io);
  }
  ~Loop() {
    if (task && !task->done()) {
      task->cancel();
      testing::settle(io);
    }
  }

  std::unique_ptr<Turn> sender;
  std::unique_ptr<InputLoop> loop;
  std::shared_ptr<Task> task;
};

TEST(InputLoop, SendsTrimmedQueriesAndSkipsBlankLines) {
  Loop l;
  l.frontend.script = {"   ", "  hello there  ", "/foo bar", std::nullopt};
  l.run();
  ASSERT_EQ(l.channel.queries.size(), 2u);
  EXPECT_EQ(l.channel.queries[0].text, "hello there");
  EXPECT_EQ(l.channel.queries[0].attachments, Json::array());
  EXPECT_EQ(l.channel.queries[0].scenario, "general");
  EXPECT_EQ(l.channel.queries[0].language, "zh");
  EXPECT_EQ(l.channel.queries[0].system_prompt, "be brief");
  EXPECT_EQ(l.channel.queries[1].text, "/foo bar");  // no command of the shell
  EXPECT_TRUE(l.stop.is_set());                      // end of input ends the session
  // Keys typed during each turn were kept for the next prompt.
  EXPECT_EQ(l.frontend.turn_running_calls, (std::vector<bool>{true, false, true, false}));
}

TEST(InputLoop, FailedUploadLineMasksTheTokenBeforeTheCut) {
  Loop l;
  l.upload_fails = true;
  // The token starts a few bytes before the line's bound.
  const std::string prefix = "Attachment not found: ";
  l.state.attachments.push_back(cargate::LocalAttachment{
      std::string(MAX_REPORTED_TEXT - 5 - prefix.size(), 'x') + *l.cfg.token + ".txt", "", ""});
  l.frontend.script = {"q", std::nullopt};
  l.run();
  EXPECT_THAT(*l.out.text, HasSubstr("failed to upload attachments: "));
  EXPECT_THAT(*l.out.text, HasSubstr("xxx***"));
  EXPECT_THAT(*l.out.text, ::testing::Not(HasSubstr("tok-")));
}

// Without a file-service address the line says so and names where to set one; nothing is
// uploaded or sent, and the attachment stays queued.
TEST(InputLoop, AttachmentWithoutAFileServiceAddressNamesTheSettings) {
  Loop l;
  l.cfg.file_api_url.clear();
  l.state.attachments.push_back(cargate::LocalAttachment{"a.txt", "", ""});
  l.frontend.script = {"q", std::nullopt};
  l.run();
  EXPECT_THAT(*l.out.text, HasSubstr("failed to upload attachments: no file-service address is set: give one with "
                                     "--file-api-url or PILOTDECK_FILE_API_URL\n"));
  EXPECT_THAT(*l.out.text, ::testing::Not(HasSubstr("uploading")));
  EXPECT_EQ(l.uploads, 0);
  EXPECT_TRUE(l.channel.queries.empty());
  EXPECT_EQ(l.state.attachments.size(), 1u);
}

TEST(InputLoop, EndOfInputAtFirstPromptSendsNothing) {
  Loop l;
  l.run();
  EXPECT_TRUE(l.stop.is_set());
  EXPECT_TRUE(l.channel.queries.empty());
  EXPECT_FALSE(l.turn.in_progress());
}

TEST(InputLoop, AttachmentsGoWithNextQueryAndFailedUploadKeepsThem) {
  Loop l;
  l.upload_fails = true;
  l.state.attachments.push_back(cargate::LocalAttachment{"a.txt", "", ""});
  l.frontend.script = {"first", "/cmd fix", "second", "third", std::nullopt};
  l.frontend.on_command = [&l](const std::string&) { l.upload_fails = false; };
  l.run();
  EXPECT_THAT(*l.out.text, HasSubstr("failed to upload attachments: Attachment not found: a.txt\n"));
  ASSERT_EQ(l.channel.queries.size(), 2u);
  EXPECT_EQ(l.channel.queries[0].text, "second");
  EXPECT_EQ(l.channel.queries[0].attachments, Json::parse(R"([{"file_path":"/srv/a.txt"}])"));
  EXPECT_EQ(l.channel.queries[1].attachments, Json::array());
  EXPECT_TRUE(l.state.attachments.empty());
  // The prompt after the failed upload still counted the queued file.
  std::vector<int> counts;
  for (const auto& p : l.frontend.prompts) counts.push_back(p.pending_attachment_count);
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 0, 0}));
}

TEST(InputLoop, CtrlCAtPromptIsHandledAndTheShellGoesOn) {
  Loop l;
  l.frontend.script = {"^C", "still here", std::nullopt};
  l.run();
  EXPECT_EQ(l.sigints, 1);
  ASSERT_EQ(l.channel.queries.size(), 1u);
  EXPECT_EQ(l.channel.queries[0].text, "still here");
}

TEST(InputLoop, StopEndsWithoutPromptingAgain) {
  Loop l;
  l.frontend.script = {"/cmd exit", "never read"};
  l.frontend.on_command = [&l](const std::string&) { l.stop.set(); };
  l.run();
  EXPECT_EQ(l.frontend.prompts.size(), 1u);
  EXPECT_TRUE(l.channel.queries.empty());
}

TEST(InputLoop, FailuresAreReportedAndTheShellGoesOn) {
  Loop l;
  l.frontend.on_command = [](const std::string&) {
    throw std::runtime_error("server rejected WebSocket connection: HTTP 503");
  };
  l.frontend.script = {"/cmd new", "after", std::nullopt};
  l.run();
  ASSERT_EQ(l.reported.size(), 1u);
  ASSERT_EQ(l.channel.queries.size(), 1u);
  EXPECT_EQ(l.channel.queries[0].text, "after");

  Loop dead;
  dead.channel.send_failure = "WebSocket is not connected";
  dead.frontend.script = {"lost", std::nullopt};
  dead.run();
  EXPECT_EQ(dead.reported.size(), 1u);
  EXPECT_EQ(dead.frontend.turn_running_calls, (std::vector<bool>{true, false}));
}

// A line that is not UTF-8 cannot go out as a query: it is refused with a report that says so
// (not as a connection failure), nothing is sent, and the next line is read.
TEST(InputLoop, LineThatIsNotUtf8IsRefusedAndTheShellGoesOn) {
  for (const std::string bad : {"caf\xe9", "\xff\xfe", "cut \xe2\x82", "/frob \xc0\xaf"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    Loop l;
    l.frontend.script = {"before", bad, "after", std::nullopt};
    l.run();
    ASSERT_EQ(l.channel.queries.size(), 2u);
    EXPECT_EQ(l.channel.queries[0].text, "before");
    EXPECT_EQ(l.channel.queries[1].text, "after");
    ASSERT_EQ(l.reported.size(), 1u);
    const CliErrorInfo info = classify_cli_error(l.reported[0], true);
    EXPECT_EQ(info.category, "config");
    EXPECT_EQ(info.summary, "The line is not valid UTF-8 text; it was not sent.");
    EXPECT_EQ(info.hint, "Type or pipe UTF-8 text (convert other encodings first, for example with iconv).");
  }
}

TEST(InputLoop, StopDuringTurnEndsTheWait) {
  Loop l;
  l.channel.after_query = [&l] { l.stop.set(); };  // e.g. a fatal connection loss
  l.frontend.script = {"q", "not read"};
  l.run();
  EXPECT_EQ(l.frontend.prompts.size(), 1u);
  EXPECT_FALSE(l.turn.ended_event().is_set());
}

// While the prompt is held (a replay going on, a question of the agent open) it does not
// open, and the keys typed meanwhile are kept for it as during a turn.
TEST(InputLoop, HeldPromptWaitsAndKeepsTheKeys) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(Loop&)> hold;  // gives what releases it
  };
  const Case cases[] = {
      {"replay",
       [](Loop& l) {
         l.gate->start(true, false);
         return [&l] { l.gate->on_resume_complete(); };
       }},
      {"question",
       [](Loop& l) {
         auto open = std::make_shared<std::optional<TurnTracker::Question>>(std::in_place, l.turn);
         return [open, &l] {
           open->reset();
           l.turn.end(TurnEnd::completed);
         };
       }},
  };
  for (const auto& c : cases) {
    Loop l;
    l.frontend.script = {"typed ahead", std::nullopt};
    auto release = c.hold(l);
    l.start(true);
    EXPECT_TRUE(l.frontend.prompts.empty()) << c.name;
    EXPECT_EQ(l.frontend.turn_running_calls, (std::vector<bool>{true})) << c.name;
    release();
    l.step();
    ASSERT_EQ(l.channel.queries.size(), 1u) << c.name;
    EXPECT_EQ(l.channel.queries[0].text, "typed ahead") << c.name;
    EXPECT_EQ(l.frontend.turn_running_calls, (std::vector<bool>{true, false, true, false})) << c.name;
    EXPECT_TRUE(l.stop.is_set()) << c.name;
  }
}

// A replay that begins while the prompt is open (a run that asked for no thread, bound late):
// the line entered meanwhile goes out once the replay is over.
TEST(InputLoop, LineEnteredAsAReplayBeginsGoesOutAfterIt) {
  Loop l;
  l.frontend.script = {"typed meanwhile", std::nullopt};
  l.frontend.on_prompt = [&l] {
    if (l.frontend.prompts.size() == 1) l.gate->on_binding(false);
  };
  l.start(true);
  EXPECT_EQ(l.frontend.prompts.size(), 1u);
  EXPECT_TRUE(l.gate->replaying());
  EXPECT_TRUE(l.channel.queries.empty());
  l.gate->on_resume_complete();
  l.step();
  ASSERT_EQ(l.channel.queries.size(), 1u);
  EXPECT_EQ(l.channel.queries[0].text, "typed meanwhile");
  EXPECT_TRUE(l.stop.is_set());
}

// No query goes out while a question of the agent is open, nor while the turn that question
// began goes on: the query waits for that turn's end, or for the agent to be quiet after the
// answer, so its answer does not run into what the agent says after the answer.
TEST(InputLoop, QueryWaitsForTheQuestionAndTheAgentsOwnTurn) {
  {
    Loop l;
    l.frontend.script = {"new question", std::nullopt};
    std::optional<TurnTracker::Question> open(std::in_place, l.turn);
    l.start(false);
    EXPECT_EQ(l.frontend.prompts.size(), 1u);  // a draft may be typed meanwhile
    EXPECT_TRUE(l.channel.queries.empty());
    open.reset();
    l.step();
    EXPECT_TRUE(l.channel.queries.empty());
    l.turn.end(TurnEnd::completed);  // "complete" of the agent's own turn
    l.step();
    ASSERT_EQ(l.channel.queries.size(), 1u);
  }
  {
    Loop l;
    l.frontend.script = {"new question", std::nullopt};
    std::optional<TurnTracker::Question>(std::in_place, l.turn).reset();  // answered at once
    const auto answered_at = std::chrono::steady_clock::now();
    l.start(false);
    l.step(std::chrono::milliseconds(static_cast<int>(AGENT_TURN_QUIET_SECONDS * 1000) - 1000));
    EXPECT_TRUE(l.channel.queries.empty());
    while (l.channel.queries.empty() && std::chrono::steady_clock::now() - answered_at < std::chrono::seconds(10))
      l.step(std::chrono::milliseconds(50));
    ASSERT_EQ(l.channel.queries.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - answered_at,
              std::chrono::milliseconds(static_cast<int>(AGENT_TURN_QUIET_SECONDS * 1000) + 1000));
  }
}

// What the session waits on, a token refresh and a saved-session write, never queues behind a
// long upload: asked while an upload holds its worker, each is answered within its own bound.
TEST(Workers, ARefreshOrASavedSessionWriteIsAnsweredDuringASlowUpload) {
  using namespace std::chrono_literals;
  Loop l;
  l.login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, l.login.now, l.login.base_url,
                                     l.login.client_id};
  l.login.refresh_answers["saved-refresh"] =
      oauth::OAuthTokens{"new-access", "new-refresh", 3600, l.login.now, l.login.base_url, l.login.client_id};
  l.credentials.set("saved-access", TokenOrigin::SavedLogin);
  l.rebuild_client();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> uploading{false};
  l.state.upload = [released, &uploading](boost::asio::thread_pool& pool, cargate::UploadSettings,
                                          std::vector<cargate::LocalAttachment>)
      -> boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> {
    auto job = [released, &uploading] {
      uploading = true;
      released.wait_for(30s);  // a large file on a slow link
    };
    auto op = vornik::async::offload(pool, std::move(job));
    co_await std::move(op);
    co_return std::vector<cargate::AttachmentRecord>{{{"file_path", "/srv/big.bin"}}};
  };
  l.state.attachments.push_back(cargate::LocalAttachment{"big.bin"});
  Turn sender(Turn::Parts{.run = l.context, .connection = *l.connection, .state = l.state, .system_prompt = {}});
  bool turn_done = false;
  auto turn = [&]() -> boost::asio::awaitable<void> {
    auto op = sender.run_interactive("with a big file");
    co_await std::move(op);
    turn_done = true;
  };
  boost::asio::co_spawn(l.io, turn(), boost::asio::detached);
  for (int i = 0; i < 500 && !uploading; ++i) l.io.run_for(10ms);
  ASSERT_TRUE(uploading);

  std::optional<std::string> refreshed;
  bool written = false;
  auto refresh = [&]() -> boost::asio::awaitable<void> {
    auto op = l.connection->credentials().refresh_off_loop();
    refreshed = co_await std::move(op);
  };
  auto write = [&]() -> boost::asio::awaitable<void> {
    l.records->record_title("t-1", "a title");
    auto op = l.records->drain();
    co_await std::move(op);
    written = true;
  };
  boost::asio::co_spawn(l.io, refresh(), boost::asio::detached);
  boost::asio::co_spawn(l.io, write(), boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!refreshed || !written) && std::chrono::steady_clock::now() < deadline) l.io.run_for(10ms);
  EXPECT_EQ(refreshed, "new-access");
  EXPECT_TRUE(written);
  EXPECT_FALSE(turn_done);  // the upload still runs

  release.set_value();
  for (int i = 0; i < 1000 && !turn_done; ++i) l.io.run_for(10ms);
  EXPECT_TRUE(turn_done);
  ASSERT_EQ(l.channel.queries.size(), 1u);
  EXPECT_EQ(l.channel.queries[0].attachments.size(), 1u);
}

}  // namespace
}  // namespace vornik::pilotdeck
