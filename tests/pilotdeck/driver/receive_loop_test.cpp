// The receive loop and the driver's closures on a run state whose client never connects:
// messages are put straight into the client's queue.
#include <boost/asio/post.hpp>

#include "driver/session_driver.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using testing::OfflineRun;
using Json = nlohmann::ordered_json;

class ReceiveLoop : public ::testing::Test {
 protected:
  void start() { task = Task::spawn(run.io.get_executor(), receive_loop(run.state)); }
  void feed(const Json& msg) {
    run.push(msg);
    testing::settle(run.io);
  }
  void TearDown() override {
    if (task) {
      task->cancel();
      testing::settle(run.io);
      EXPECT_TRUE(task->done());
      EXPECT_FALSE(task->error);
    }
  }
  std::vector<Json> sessions() { return run.state->memlog->list_sessions(); }

  OfflineRun run;
  std::shared_ptr<Task> task;
};

TEST_F(ReceiveLoop, MetadataBindsTheThreadAndRecordsItOnce) {
  RunState& s = *run.state;
  s.client_config->thread_id = "t-asked";
  s.client_config->explicit_thread_id = true;
  s.client = std::make_unique<wirelet::AgentWsV3Client>(run.io.get_executor(), s.client_config);
  start();
  feed({{"type", "metadata"}, {"thread_id", "  "}});
  EXPECT_EQ(s.client->thread_id(), "t-asked");
  EXPECT_TRUE(sessions().empty());

  s.binding_notice_pending = true;
  feed({{"type", "metadata"}, {"thread_id", "t-bound"}, {"is_new", true}});
  EXPECT_EQ(s.client->thread_id(), "t-bound");
  EXPECT_FALSE(s.binding_notice_pending);
  EXPECT_NE(run.out.text->find("requested thread t-asked, server resumed t-bound"), std::string::npos)
      << *run.out.text;
  feed({{"type", "metadata"}, {"thread_id", "t-other"}});  // no notice pending any more
  EXPECT_EQ(run.out.text->find("t-other"), std::string::npos);
  auto records = sessions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["thread_id"], "t-bound");
  records.erase(records.begin());
  EXPECT_EQ(records[0]["endpoint"], "ws://agent.test");
  EXPECT_EQ(records[0]["user_id"], "alice");
  EXPECT_EQ(records[0]["cwd"], "/work/here");
  EXPECT_EQ(records[0]["branch"], "main");
  // Metadata is never counted or rendered.
  EXPECT_FALSE(s.saw_completion_activity);
  EXPECT_FALSE(s.query_complete_event.is_set());
}

TEST_F(ReceiveLoop, TopicTitleIsRecordedForTheBoundThreadAndStillRendered) {
  RunState& s = *run.state;
  start();
  feed({{"type", "topic_message"}, {"title", "too early"}});
  feed({{"type", "metadata"}, {"thread_id", "t-1"}});
  feed({{"type", "topic_message"}, {"payload", {{"name", "  Trip plans "}}}});
  auto records = sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["conversation"], "Trip plans");
  EXPECT_FALSE(s.saw_completion_activity);
}

TEST_F(ReceiveLoop, TurnEnds) {
  struct Case {
    Json msg;
    bool ends;
  };
  const Case cases[] = {
      {{{"type", "turn_state"}, {"state", "IDLE"}}, true},
      {{{"type", "turn_state"}, {"state", " idle"}}, false},
      {{{"type", "turn_state"}, {"state", "idle."}}, false},
      {{{"type", "turn_state"}}, false},
      {{{"type", "complete"}}, true},
      {{{"type", "terminated"}}, true},
      {{{"type", "agent_message"}, {"content", "hi"}}, false},
  };
  RunState& s = *run.state;
  start();
  for (const auto& c : cases) {
    s.query_complete_event.clear();
    s.turn_in_progress = true;
    feed(c.msg);
    EXPECT_EQ(s.query_complete_event.is_set(), c.ends) << c.msg.dump();
    EXPECT_EQ(s.turn_in_progress, !c.ends) << c.msg.dump();
  }
}

TEST_F(ReceiveLoop, LiveMessagesCountForTheOneShotWait) {
  RunState& s = *run.state;
  start();
  feed({{"type", "agent_thinking"}, {"content", "hmm"}});
  EXPECT_FALSE(s.saw_completion_activity);
  feed({{"type", "collection_plan"}, {"steps", {"a"}}});
  EXPECT_TRUE(s.saw_completion_activity);
  EXPECT_FALSE(s.saw_user_visible_output);  // plain output shows no plan
  feed({{"type", "agent_message"}, {"content", "answer"}});
  EXPECT_TRUE(s.saw_user_visible_output);
}

TEST_F(ReceiveLoop, HistoryReplayIsNotCountedAndEndsOnResumeComplete) {
  RunState& s = *run.state;
  s.replay_boundary_pending = true;
  s.prompt_ready_event.clear();
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}});
  EXPECT_TRUE(s.history_replay_active);
  EXPECT_FALSE(s.prompt_ready_event.is_set());

  feed({{"type", "agent_message"}, {"content", "old answer"}});
  feed({{"type", "complete"}});
  EXPECT_FALSE(s.saw_user_visible_output);
  EXPECT_FALSE(s.saw_completion_activity);
  EXPECT_TRUE(s.replay_user_visible_seen);
  EXPECT_TRUE(s.replay_terminal_boundary_seen);
  EXPECT_TRUE(s.query_complete_event.is_set());  // a replayed terminal message still ends the turn
  EXPECT_TRUE(s.replay_idle_release_task != nullptr);

  s.binding_notice_pending = true;
  feed({{"type", "resume_complete"}});
  EXPECT_FALSE(s.history_replay_active);
  EXPECT_FALSE(s.replay_boundary_pending);
  EXPECT_FALSE(s.binding_notice_pending);
  EXPECT_TRUE(s.prompt_ready_event.is_set());
  EXPECT_TRUE(s.replay_idle_release_task == nullptr);
  EXPECT_TRUE(s.saw_completion_activity);  // resume_complete itself is live
}

TEST_F(ReceiveLoop, ReplayIsReleasedAfterAQuietPeriod) {
  RunState& s = *run.state;
  s.replay_boundary_pending = true;
  s.prompt_ready_event.clear();
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}});
  feed({{"type", "agent_thinking"}, {"content", "old"}});  // nothing visible: the short period
  run.io.restart();
  run.io.run_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(s.prompt_ready_event.is_set());
  EXPECT_FALSE(s.history_replay_active);
}

// Neither a fresh thread after /new nor a resumed thread without history may leave the
// prompt held when the server sends no "resume_complete".
TEST_F(ReceiveLoop, PromptComesBackAfterReconnectWithoutResumeComplete) {
  RunState& s = *run.state;
  start();
  s.begin_reconnect(false);
  EXPECT_FALSE(s.prompt_ready_event.is_set());
  feed({{"type", "metadata"}, {"thread_id", "t-fresh"}, {"is_new", true}});
  EXPECT_TRUE(s.prompt_ready_event.is_set());
  EXPECT_FALSE(s.history_replay_active);

  s.begin_reconnect(true);
  feed({{"type", "metadata"}, {"thread_id", "t-quiet"}, {"is_new", false}});
  EXPECT_TRUE(s.history_replay_active);
  EXPECT_FALSE(s.prompt_ready_event.is_set());
  run.io.restart();
  run.io.run_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(s.prompt_ready_event.is_set());
  EXPECT_FALSE(s.history_replay_active);
}

TEST_F(ReceiveLoop, DriftNoticeOnlyForAnExplicitThread) {
  RunState& s = *run.state;
  Json config = {{"type", "config"}, {"config", {{"scenario", "travel"}, {"language", "en"}}}};
  start();
  feed(config);
  EXPECT_EQ(run.out.text->find("resumed context differs"), std::string::npos);
  s.cfg.explicit_thread_id = true;
  feed(config);
  feed(config);
  auto first = run.out.text->find("resumed context differs");
  ASSERT_NE(first, std::string::npos) << *run.out.text;
  EXPECT_EQ(run.out.text->find("resumed context differs", first + 1), std::string::npos);  // once per run
}

TEST_F(ReceiveLoop, LiveQuestionThatCannotBeAnsweredDoesNotStopTheLoop) {
  RunState& s = *run.state;
  start();
  feed({{"type", "ask_message"}, {"message_id", "m"}, {"questions", {{{"question", "Q"}}}}});
  EXPECT_NE(run.out.text->find("failed to answer the agent's question: WebSocket is not connected"),
            std::string::npos)
      << *run.out.text;
  feed({{"type", "complete"}});
  EXPECT_TRUE(s.query_complete_event.is_set());
}

TEST_F(ReceiveLoop, AuthLikeLossWithoutRefreshReportsAndStops) {
  RunState& s = *run.state;
  s.turn_in_progress = true;
  start();
  feed({{"type", "_connection_error"}, {"error_message", "server rejected WebSocket connection: HTTP 401"}});
  EXPECT_TRUE(s.query_complete_event.is_set());
  EXPECT_FALSE(s.turn_in_progress);
  EXPECT_TRUE(s.stop_event.is_set());
  EXPECT_TRUE(task->done());
  EXPECT_EQ(s.turn_lost_connection, "server rejected WebSocket connection: HTTP 401");
  EXPECT_NE(run.out.text->find("Authentication failed."), std::string::npos) << *run.out.text;
  EXPECT_EQ(run.out.text->find("Reconnecting"), std::string::npos);
  EXPECT_EQ(run.out.text->find("tok-secret"), std::string::npos);
}

TEST_F(ReceiveLoop, OrdinaryLossAnnouncesACountedReconnect) {
  RunState& s = *run.state;
  s.client_config->reconnect_backoff_seconds = 0.01;
  s.client_config->reconnect_attempts = 1;
  s.client_config->connect_timeout_seconds = 0.5;
  s.client_config->base_url = "ws://127.0.0.1:1";  // nothing listens: every reconnect fails
  start();
  run.push({{"type", "_connection_error"}});
  run.io.restart();
  run.io.run_for(std::chrono::seconds(3));
  EXPECT_NE(run.out.text->find("Connection lost. Reconnecting (attempt 1/1)..."), std::string::npos)
      << *run.out.text;
  // The report describes the connection error itself, "connection error" when it has no text.
  EXPECT_NE(run.out.text->find("connection error"), std::string::npos) << *run.out.text;
  EXPECT_TRUE(s.stop_event.is_set());
  // No turn was running, so no answer was cut off.
  EXPECT_FALSE(s.turn_lost_connection);
}

TEST(DriverClosures, SessionNoticeIsShownOncePerRun) {
  OfflineRun run;
  RunState& s = *run.state;
  s.emit_session_notice(std::nullopt);
  s.emit_session_notice(std::string());
  EXPECT_TRUE(s.emitted_session_notices.empty());
  s.emit_session_notice(std::string("reusing thread t"));
  s.emit_session_notice(std::string("reusing thread t"), true);
  auto first = run.out.text->find("reusing thread t");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(run.out.text->find("reusing thread t", first + 1), std::string::npos);
}

TEST(DriverClosures, BeginReconnectEndsTheTurnAndHoldsThePrompt) {
  OfflineRun run;
  RunState& s = *run.state;
  s.turn_in_progress = true;
  s.history_replay_active = true;
  s.replay_last_message_ts = 1.0;
  s.begin_reconnect(true);
  EXPECT_TRUE(s.binding_notice_pending);
  EXPECT_TRUE(s.replay_boundary_pending);
  EXPECT_FALSE(s.history_replay_active);
  EXPECT_FALSE(s.replay_last_message_ts.has_value());
  EXPECT_FALSE(s.turn_in_progress);
  EXPECT_TRUE(s.query_complete_event.is_set());
  EXPECT_FALSE(s.prompt_ready_event.is_set());
  s.begin_reconnect(false);
  EXPECT_FALSE(s.replay_boundary_pending);
}

TEST(DriverClosures, FirstCtrlCReportsWhetherATurnRuns) {
  OfflineRun run;
  RunState& s = *run.state;
  s.handle_sigint();
  EXPECT_NE(run.out.text->find("No active turn to interrupt. Press Ctrl+C again to exit."), std::string::npos);
  EXPECT_FALSE(s.stop_event.is_set());

  OfflineRun busy;
  busy.state->turn_in_progress = true;
  busy.state->handle_sigint();
  testing::settle(busy.io);  // the interrupt cannot be sent offline; nothing breaks
  EXPECT_NE(busy.out.text->find("Interrupt sent. Press Ctrl+C again to exit."), std::string::npos);
  EXPECT_FALSE(busy.state->stop_event.is_set());
}

TEST(DriverHelpers, AttachmentPathsKeepOrderAndTrimOnlyTheCommaList) {
  ParsedArgs args;
  args.attachment = std::vector<std::string>{" a.txt"};
  args.attachments = "b.txt,  ,  c.txt ,";
  EXPECT_EQ(collect_attachment_paths(args), (std::vector<std::string>{" a.txt", "b.txt", "c.txt"}));
  EXPECT_TRUE(collect_attachment_paths(ParsedArgs{}).empty());
}

TEST(DriverHelpers, DebugLineNeverShowsTheToken) {
  RuntimeDefaults cfg;
  cfg.url = "ws://agent.test//";
  cfg.user_id = "alice";
  cfg.token = "tok-secret";
  cfg.thread_id = "t-1";
  cfg.language = "en";
  EXPECT_EQ(console::strip_markup(build_debug_line(cfg)),
            "debug: session_id=t-1  user_id=alice\n  ws_url: ws://agent.test/alice?thread_id=t-1&User_language=en&userToken=\u2026");
  cfg.thread_id.reset();
  cfg.language.reset();
  cfg.user_id.reset();
  EXPECT_EQ(console::strip_markup(build_debug_line(cfg)),
            "debug: session_id=  user_id=\n  ws_url: ws://agent.test/?userToken=\u2026");
}

}  // namespace
}  // namespace vornik::pilotdeck
