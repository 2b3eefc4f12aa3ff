// The receive loop and the parts it moves (turn, replay gate, notices) on a client that never
// connects: messages are put straight into the client's queue.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>

#include "driver/constants.hpp"
#include "driver/task.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using testing::OfflineSession;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

class ReceiveLoopTest : public ::testing::Test {
 protected:
  void start() {
    loop = run.receive_loop();
    task = Task::spawn(run.io.get_executor(), loop->run());
  }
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
  std::vector<Json> sessions() {
    run.drain_records();
    return run.memlog->list_sessions();
  }
  const std::string& out() { return *run.out.text; }
  // After one saved binding: the store's lock, held as a stuck process would hold it, and
  // two changes queued behind it (a new binding, being written, and a title waiting).
  int queue_changes_behind_a_held_lock(std::string& lock_path) {
    feed({{"type", "metadata"}, {"thread_id", "t-1"}});
    run.drain_records();
    lock_path = run.memlog->path().string() + ".lock";
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(held, 0);
    EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    feed({{"type", "metadata"}, {"thread_id", "t-2"}});
    feed({{"type", "topic_message"}, {"title", "Title"}});
    return held;
  }

  OfflineSession run;
  std::unique_ptr<ReceiveLoop> loop;
  std::shared_ptr<Task> task;
};

TEST_F(ReceiveLoopTest, MetadataBindsTheThreadAndRecordsItOnce) {
  run.client_config->thread_id = "t-asked";
  run.client_config->explicit_thread_id = true;
  run.rebuild_client();
  run.workspace.assume("/work/here", "main");
  run.gate->start(true, true);  // the first binding is announced
  start();
  feed({{"type", "metadata"}, {"thread_id", "  "}});
  EXPECT_EQ(run.connection->thread_id(), "t-asked");
  EXPECT_TRUE(sessions().empty());

  feed({{"type", "metadata"}, {"thread_id", "t-bound"}, {"is_new", true}});
  EXPECT_EQ(run.connection->thread_id(), "t-bound");
  EXPECT_THAT(out(), HasSubstr("requested thread t-asked, server resumed t-bound"));
  feed({{"type", "metadata"}, {"thread_id", "t-other"}});  // no notice pending any more
  EXPECT_EQ(out().find("t-other"), std::string::npos);
  auto records = sessions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["thread_id"], "t-bound");
  records.erase(records.begin());
  EXPECT_EQ(records[0]["endpoint"], "ws://agent.test");
  EXPECT_EQ(records[0]["user_id"], "alice");
  EXPECT_EQ(records[0]["cwd"], "/work/here");
  EXPECT_EQ(records[0]["branch"], "main");
  // Metadata is never counted or rendered.
  EXPECT_FALSE(run.turn.saw_completion_activity());
  EXPECT_FALSE(run.turn.ended_event().is_set());
}

TEST_F(ReceiveLoopTest, TopicTitleIsRecordedForTheBoundThreadAndStillRendered) {
  start();
  feed({{"type", "topic_message"}, {"title", "too early"}});
  feed({{"type", "metadata"}, {"thread_id", "t-1"}});
  feed({{"type", "topic_message"}, {"payload", {{"name", "  Trip plans "}}}});
  auto records = sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["conversation"], "Trip plans");
  EXPECT_FALSE(run.turn.saw_completion_activity());
}

TEST_F(ReceiveLoopTest, StoreFailureIsAWarningAndTheLoopGoesOn) {
  // Its folder would be inside a plain file.
  std::ofstream(run.folder.path() / "plain");
  const std::filesystem::path store = run.folder.path() / "plain" / "sessions.json";
  run.memlog = std::make_unique<memlog::VornikMemlog>(store.string());
  run.rebuild_records();
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-1"}});
  run.drain_records();
  ASSERT_EQ(run.frontend.warnings.size(), 1u);
  EXPECT_THAT(run.frontend.warnings[0], HasSubstr("vornik: warning: the saved sessions were not updated:"));
  feed({{"type", "complete"}});
  EXPECT_TRUE(run.turn.ended_event().is_set());
}

// A thread id past the store's bound is used for the connection but neither saved nor titled;
// one warning says so, however often it is bound.
TEST_F(ReceiveLoopTest, ThreadIdPastTheBoundIsUsedButNotSavedWithOneWarning) {
  start();
  const std::string long_id(memlog::MAX_THREAD_ID_BYTES + 1, 'x');
  for (int i = 0; i < 2; ++i) {
    feed({{"type", "metadata"}, {"thread_id", long_id}});
    feed({{"type", "topic_message"}, {"title", "Title"}});
  }
  run.drain_records();
  EXPECT_EQ(run.connection->thread_id(), long_id);
  EXPECT_FALSE(std::filesystem::exists(run.folder.path() / "sessions.json"));
  ASSERT_EQ(run.frontend.warnings.size(), 1u);
  EXPECT_THAT(run.frontend.warnings[0], HasSubstr("thread id the service gave is 257 bytes long (more than 256)"));

  const std::string longest(memlog::MAX_THREAD_ID_BYTES, 'y');
  feed({{"type", "metadata"}, {"thread_id", longest}});
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0]["thread_id"], longest);
}

// Counts the times a file is replaced (renamed into place), as every save does.
class Rewrites {
 public:
  explicit Rewrites(const std::filesystem::path& file)
      : name_(file.filename().string()), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO), 0);
  }
  ~Rewrites() { ::close(fd_); }
  // The replacements since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && name_ == event->name) ++count;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  std::string name_;
  int fd_;
};

// A server that repeats its metadata must not cost a rewrite (with an fsync) per message:
// a repeated binding or title is written once, and what arrives during a write is written
// together in the next one.
TEST_F(ReceiveLoopTest, RepeatedAndBurstChangesAreWrittenTogether) {
  Rewrites rewrites(run.memlog->path());
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-1"}});
  run.drain_records();
  ASSERT_EQ(rewrites.take(), 1);

  for (int i = 0; i < 1000; ++i) run.push({{"type", "metadata"}, {"thread_id", "t-1"}});
  for (int i = 0; i < 1000; ++i) run.push({{"type", "topic_message"}, {"title", "Trip"}});
  for (int i = 0; i < 1000; ++i) run.push({{"type", "metadata"}, {"thread_id", "t-1"}});
  testing::settle(run.io);
  run.drain_records();
  EXPECT_LE(rewrites.take(), 2);
  auto records = sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["conversation"], "Trip");

  // Distinct threads, as a burst: each is kept, in few rewrites.
  for (int i = 0; i < 300; ++i) run.push({{"type", "metadata"}, {"thread_id", "b-" + std::to_string(i)}});
  testing::settle(run.io);
  run.drain_records();
  EXPECT_LE(rewrites.take(), 3);
  records = sessions();
  EXPECT_EQ(run.memlog->list_sessions({.limit = 500}).size(), 200u);
  EXPECT_EQ(records[0]["thread_id"], "b-299");

  // Going back to a thread is a change: it is saved, and that thread is the newest again.
  feed({{"type", "metadata"}, {"thread_id", "t-1"}});
  run.drain_records();
  EXPECT_EQ(rewrites.take(), 1);
  EXPECT_EQ(sessions()[0]["thread_id"], "t-1");
  EXPECT_TRUE(run.frontend.warnings.empty());
}

// A stuck process holding the file's lock costs a few seconds and a warning that names the
// lock file, not a session that never ends; the file keeps what it held.
TEST_F(ReceiveLoopTest, StuckLockHolderMakesTheWriteAWarning) {
  start();
  std::string lock_path;
  const int held = queue_changes_behind_a_held_lock(lock_path);
  bool drained = false;
  auto wait = [](SessionRecords& r, bool& done) -> boost::asio::awaitable<void> {
    co_await r.drain();
    done = true;
  };
  const auto start_time = std::chrono::steady_clock::now();
  boost::asio::co_spawn(run.io, wait(*run.records, drained), boost::asio::detached);
  while (!drained && std::chrono::steady_clock::now() - start_time < std::chrono::seconds(60)) {
    run.io.restart();
    run.io.run_for(std::chrono::milliseconds(10));
  }
  ::close(held);
  ASSERT_TRUE(drained);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(20));
  ASSERT_FALSE(run.frontend.warnings.empty());
  EXPECT_THAT(run.frontend.warnings[0], HasSubstr("the saved sessions were not updated"));
  EXPECT_THAT(run.frontend.warnings[0], HasSubstr("'" + lock_path + "' is held by another process"));
  auto records = sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["thread_id"], "t-1");

  // The lock free again, the same binding is saved at its next arrival.
  run.frontend.warnings.clear();
  feed({{"type", "metadata"}, {"thread_id", "t-2"}});
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_TRUE(run.frontend.warnings.empty());
}

// The exit (or the picker) waits for the writes a bounded time: what has not started by then
// is given up with a warning, and nothing of it is written later.
TEST_F(ReceiveLoopTest, WaitForTheWritesIsBounded) {
  start();
  std::string lock_path;
  const int held = queue_changes_behind_a_held_lock(lock_path);

  const auto drain_within = [&](double max_seconds) {
    bool drained = false;
    auto wait = [](SessionRecords& r, double bound, bool& done) -> boost::asio::awaitable<void> {
      co_await r.drain(bound);
      done = true;
    };
    const auto start_time = std::chrono::steady_clock::now();
    boost::asio::co_spawn(run.io, wait(*run.records, max_seconds, drained), boost::asio::detached);
    while (!drained && std::chrono::steady_clock::now() - start_time < std::chrono::seconds(60)) {
      run.io.restart();
      run.io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(drained);
    return std::chrono::steady_clock::now() - start_time;
  };
  EXPECT_LT(drain_within(0.5), std::chrono::milliseconds(2500));
  ASSERT_EQ(run.frontend.warnings.size(), 1u);
  EXPECT_THAT(run.frontend.warnings[0], HasSubstr("still writing after 0.5 s; the latest changes were given up"));

  // The write under way ends by itself; the one given up is not written.
  drain_within(SAVED_SESSIONS_WRITE_WAIT_SECONDS);
  ::close(held);
  ASSERT_EQ(run.frontend.warnings.size(), 2u);
  EXPECT_THAT(run.frontend.warnings[1], HasSubstr("is held by another process"));
  feed({{"type", "metadata"}, {"thread_id", "t-1"}});
  auto records = sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["conversation"], "");
}

TEST_F(ReceiveLoopTest, TurnEnds) {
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
  start();
  for (const auto& c : cases) {
    run.turn.prepare();
    run.turn.started();
    feed(c.msg);
    EXPECT_EQ(run.turn.ended_event().is_set(), c.ends) << c.msg.dump();
    EXPECT_EQ(run.turn.in_progress(), !c.ends) << c.msg.dump();
  }
}

TEST_F(ReceiveLoopTest, LiveMessagesCountForTheOneShotWait) {
  start();
  feed({{"type", "agent_thinking"}, {"content", "hmm"}});
  EXPECT_FALSE(run.turn.saw_completion_activity());
  feed({{"type", "collection_plan"}, {"steps", {"a"}}});
  EXPECT_TRUE(run.turn.saw_completion_activity());
  EXPECT_FALSE(run.turn.saw_user_visible_output());  // plain output shows no plan
  feed({{"type", "agent_message"}, {"content", "answer"}});
  EXPECT_TRUE(run.turn.saw_user_visible_output());
}

TEST_F(ReceiveLoopTest, HistoryReplayIsNotCountedAndEndsOnResumeComplete) {
  run.gate->start(true, true);
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}});
  EXPECT_TRUE(run.gate->replaying());
  EXPECT_FALSE(run.gate->prompt_ready().is_set());

  feed({{"type", "agent_message"}, {"content", "old answer"}});
  feed({{"type", "complete"}});
  feed({{"type", "turn_state"}, {"state", "idle"}});
  EXPECT_FALSE(run.turn.saw_user_visible_output());
  EXPECT_FALSE(run.turn.saw_completion_activity());
  // The end of a replayed turn ends no turn of this run.
  EXPECT_FALSE(run.turn.ended_event().is_set());

  feed({{"type", "resume_complete"}});
  EXPECT_FALSE(run.gate->replaying());
  EXPECT_TRUE(run.gate->prompt_ready().is_set());
  EXPECT_FALSE(run.gate->take_binding_notice());
  EXPECT_TRUE(run.turn.saw_completion_activity());  // resume_complete itself is live
}

TEST_F(ReceiveLoopTest, ReplayIsReleasedAfterAQuietPeriod) {
  run.gate->start(true, true);
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}});
  feed({{"type", "agent_thinking"}, {"content", "old"}});  // nothing visible: the short period
  run.io.restart();
  run.io.run_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(run.gate->prompt_ready().is_set());
  EXPECT_FALSE(run.gate->replaying());
}

// After /new the binding of the fresh thread gives the prompt back at once; the server need
// not send "resume_complete".
TEST_F(ReceiveLoopTest, PromptComesBackOnTheBindingOfANewThread) {
  start();
  ConnectionProbe::begin_reconnect(*run.connection);
  EXPECT_FALSE(run.gate->prompt_ready().is_set());
  feed({{"type", "metadata"}, {"thread_id", "t-fresh"}, {"is_new", true}});
  EXPECT_TRUE(run.gate->prompt_ready().is_set());
  EXPECT_FALSE(run.gate->replaying());
}

// A thread that is not new has its history replayed, whether or not the run asked for it,
// however input stood when it was bound: the replay is drawn, never answered, never ends
// this run's turn, and input waits until it is over. The first binding of a connection that
// was not held for it begins the replay even after a query went out (nothing waited for it);
// on a connection held for its binding and released without one, a binding that comes after
// a query is that query's turn, and so is a later binding after a query.
TEST_F(ReceiveLoopTest, BindingOfAThreadThatIsNotNewStartsAReplay) {
  struct Case {
    const char* name;
    std::function<void(OfflineSession&)> before;
    bool replay;
  };
  const auto released_without_binding = [](OfflineSession& s) {
    s.gate->connected();
    s.io.restart();
    s.io.run_for(std::chrono::milliseconds(static_cast<int>(PROMPT_SHELL_REPLAY_IDLE_SECONDS * 1000) + 500));
    ASSERT_TRUE(s.gate->prompt_ready().is_set());
  };
  const Case cases[] = {
      {"held at start", [](OfflineSession& s) { s.gate->start(true, false); }, true},
      {"not held, nothing sent yet", [](OfflineSession&) {}, true},
      {"not held, a query went out", [](OfflineSession& s) { s.gate->on_query_sent(); }, true},
      {"held at start, released without a binding, a query went out",
       [&](OfflineSession& s) {
         s.gate->start(true, false);
         released_without_binding(s);
         s.gate->on_query_sent();
       },
       false},
      {"after a reconnect", [](OfflineSession& s) { ConnectionProbe::begin_reconnect(*s.connection); }, true},
      {"after a reconnect released without a binding, a query went out",
       [&](OfflineSession& s) {
         ConnectionProbe::begin_reconnect(*s.connection);
         released_without_binding(s);
         s.gate->on_query_sent();
       },
       false},
      {"not held, a later binding after a query",
       [](OfflineSession& s) {
         s.gate->on_binding(true);
         s.gate->on_query_sent();
       },
       false},
  };
  for (const auto& c : cases) {
    OfflineSession s;
    c.before(s);
    s.turn.prepare();
    auto loop = s.receive_loop();
    auto task = Task::spawn(s.io.get_executor(), loop->run());
    for (const Json& msg : {Json{{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}},
                            Json{{"type", "agent_message"}, {"content", "old answer\n"}},
                            Json{{"type", "ask_message"}, {"message_id", "old-ask"}, {"questions", {{{"question", "Q"}}}}},
                            Json{{"type", "complete"}}}) {
      s.push(msg);
      testing::settle(s.io);
    }
    EXPECT_EQ(s.gate->replaying(), c.replay) << c.name;
    EXPECT_EQ(s.gate->prompt_ready().is_set(), !c.replay) << c.name;
    EXPECT_EQ(s.frontend.questions, c.replay ? 0 : 1) << c.name;
    EXPECT_EQ(s.turn.ended_event().is_set(), !c.replay) << c.name;
    EXPECT_EQ(s.turn.saw_user_visible_output(), !c.replay) << c.name;
    EXPECT_THAT(*s.out.text, HasSubstr("old answer")) << c.name;
    s.push({{"type", "resume_complete"}});
    testing::settle(s.io);
    EXPECT_FALSE(s.gate->replaying()) << c.name;
    EXPECT_TRUE(s.gate->prompt_ready().is_set()) << c.name;
    task->cancel();
    testing::settle(s.io);
  }
}

// A service may pause between the binding and the history it replays: input stays held
// until the first replayed message (then the quiet periods count) or "resume_complete",
// and a thread with no history at all gets the prompt back after the longer wait.
TEST_F(ReceiveLoopTest, ReplayThatBeginsLateIsStillHistory) {
  const auto run_for = [this](double seconds) {
    run.io.restart();
    run.io.run_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  };
  run.gate->start(true, false);
  run.gate->connected();
  start();
  feed({{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}});
  run_for(1.5);
  EXPECT_FALSE(run.gate->prompt_ready().is_set());
  feed({{"type", "agent_message"}, {"content", "old answer\n"}});
  feed({{"type", "complete"}});
  EXPECT_FALSE(run.turn.saw_user_visible_output());
  EXPECT_FALSE(run.turn.ended_event().is_set());
  run_for(PROMPT_SHELL_REPLAY_IDLE_SECONDS + 0.5);  // quiet after the replay's last message
  EXPECT_TRUE(run.gate->prompt_ready().is_set());

  ConnectionProbe::begin_reconnect(*run.connection);
  run.gate->connected();
  feed({{"type", "metadata"}, {"thread_id", "t-quiet"}, {"is_new", false}});
  const auto bound_at = std::chrono::steady_clock::now();
  run_for(REPLAY_START_WAIT_SECONDS - 1.0);
  EXPECT_FALSE(run.gate->prompt_ready().is_set());
  while (!run.gate->prompt_ready().is_set() && std::chrono::steady_clock::now() - bound_at < std::chrono::seconds(10))
    run_for(0.1);
  EXPECT_TRUE(run.gate->prompt_ready().is_set());
  EXPECT_LT(std::chrono::steady_clock::now() - bound_at,
            std::chrono::milliseconds(static_cast<int>((REPLAY_START_WAIT_SECONDS + 1.0) * 1000)));
  EXPECT_FALSE(run.gate->replaying());
}

// A hold for a replay that never begins (the service binds no thread after the connection
// opened) ends after the short quiet period, whatever held it.
TEST_F(ReceiveLoopTest, HoldWithoutBindingEndsAfterTheQuietPeriod) {
  struct Case {
    const char* name;
    std::function<void(OfflineSession&)> hold;
  };
  const Case cases[] = {
      {"start", [](OfflineSession& s) { s.gate->start(true, false); }},
      {"reconnect", [](OfflineSession& s) { ConnectionProbe::begin_reconnect(*s.connection); }},
  };
  start();
  for (const auto& c : cases) {
    c.hold(run);
    run.gate->connected();
    testing::settle(run.io);
    EXPECT_FALSE(run.gate->prompt_ready().is_set()) << c.name;
    const auto held_at = std::chrono::steady_clock::now();
    run.io.restart();
    run.io.run_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(run.gate->prompt_ready().is_set()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - held_at, std::chrono::seconds(10)) << c.name;
    EXPECT_FALSE(run.gate->replaying()) << c.name;
  }
}

// The quiet period counts from the last message handled: a binding received but not yet
// handled (a busy loop) still begins the replay.
TEST_F(ReceiveLoopTest, QuietPeriodWaitsForReceivedMessages) {
  run.gate->start(true, false);
  run.gate->connected();
  run.push({{"type", "metadata"}, {"thread_id", "t-old"}, {"is_new", false}});
  run.io.restart();
  run.io.run_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(run.gate->prompt_ready().is_set());
  start();
  testing::settle(run.io);
  EXPECT_TRUE(run.gate->replaying());
  feed({{"type", "resume_complete"}});
  EXPECT_TRUE(run.gate->prompt_ready().is_set());
}

TEST_F(ReceiveLoopTest, DriftNoticeOnlyForAnExplicitThread) {
  Json config = {{"type", "config"}, {"config", {{"scenario", "travel"}, {"language", "en"}}}};
  start();
  feed(config);
  EXPECT_EQ(out().find("resumed context differs"), std::string::npos);
  run.cfg.explicit_thread_id = true;
  feed(config);
  feed(config);
  auto first = out().find("resumed context differs");
  ASSERT_NE(first, std::string::npos) << out();
  EXPECT_EQ(out().find("resumed context differs", first + 1), std::string::npos);  // once per run
}

TEST_F(ReceiveLoopTest, LiveQuestionThatCannotBeAnsweredDoesNotStopTheLoop) {
  start();
  feed({{"type", "ask_message"}, {"message_id", "m"}, {"questions", {{{"question", "Q"}}}}});
  EXPECT_THAT(out(), HasSubstr("failed to answer the agent's question: WebSocket is not connected"));
  feed({{"type", "complete"}});
  EXPECT_TRUE(run.turn.ended_event().is_set());
}

// An aborted operation inside the loop is no cancellation of the loop: left unreported, the
// session would go on with nothing reading the agent's messages.
TEST_F(ReceiveLoopTest, FailureOfTheLoopItselfIsReportedAndEndsTheSession) {
  run.frontend.answers_fail = boost::asio::error::operation_aborted;
  run.turn.started();
  start();
  feed({{"type", "ask_message"}, {"message_id", "m"}, {"questions", {{{"question", "Q"}}}}});
  EXPECT_TRUE(task->done());
  EXPECT_TRUE(loop->failed());
  EXPECT_TRUE(run.stop.is_set());
  EXPECT_TRUE(run.turn.ended_event().is_set());
  EXPECT_THAT(out(), HasSubstr("Error: Receiving agent messages failed."));
}

TEST_F(ReceiveLoopTest, QuestionLeftWithoutAnswersSendsNothing) {
  run.frontend.answers.reset();
  start();
  feed({{"type", "ask_message"}, {"message_id", "m"}, {"questions", {{{"question", "Q"}}}}});
  EXPECT_EQ(out().find("failed to answer"), std::string::npos) << out();
}

TEST_F(ReceiveLoopTest, AuthLikeLossWithoutRefreshReportsAndStops) {
  run.turn.started();
  start();
  feed({{"type", "_connection_error"}, {"error_message", "server rejected WebSocket connection: HTTP 401"}});
  // The refresh question goes to the login service off the loop: wait for its answer.
  for (int i = 0; i < 200 && !task->done(); ++i) run.io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(run.turn.ended_event().is_set());
  EXPECT_FALSE(run.turn.in_progress());
  EXPECT_TRUE(run.stop.is_set());
  EXPECT_TRUE(task->done());
  EXPECT_EQ(run.turn.lost_connection(), "server rejected WebSocket connection: HTTP 401");
  EXPECT_THAT(out(), HasSubstr("Authentication failed."));
  EXPECT_EQ(out().find("Reconnecting"), std::string::npos);
  EXPECT_EQ(out().find("tok-secret"), std::string::npos);
}

// A server that echoes the run's token in its close reason must not get it printed.
TEST_F(ReceiveLoopTest, TokenEchoedInALossIsMaskedInTheReport) {
  run.client_config->reconnect_attempts = 0;
  run.rebuild_client();
  start();
  feed({{"type", "_connection_error"}, {"error_message", "connection closed by server: 1011 bad tok-secret-0123"}});
  EXPECT_THAT(out(), HasSubstr("connection closed by server: 1011 bad ***"));
  EXPECT_EQ(out().find("tok-secret-0123"), std::string::npos) << out();
}

TEST_F(ReceiveLoopTest, OrdinaryLossAnnouncesACountedReconnect) {
  run.client_config->reconnect_backoff_seconds = 0.01;
  run.client_config->reconnect_attempts = 1;
  run.client_config->connect_timeout_seconds = 0.5;
  run.client_config->base_url = "ws://127.0.0.1:1";  // nothing listens: every reconnect fails
  run.rebuild_client();
  start();
  run.push({{"type", "_connection_error"}});
  run.io.restart();
  run.io.run_for(std::chrono::seconds(3));
  EXPECT_THAT(out(), HasSubstr("Connection lost. Reconnecting (attempt 1/1)..."));
  // The report describes the connection error itself, "connection error" when it has no text.
  EXPECT_THAT(out(), HasSubstr("connection error"));
  EXPECT_TRUE(run.stop.is_set());
  // No turn was running, so no answer was cut off.
  EXPECT_FALSE(run.turn.lost_connection());
}

// A question whose connection is already gone (its loss waits behind it) is not asked: the
// user is told it was withdrawn, nothing is sent, and the loss is handled as usual.
TEST_F(ReceiveLoopTest, QuestionBeforeALossIsWithdrawn) {
  run.client_config->reconnect_attempts = 0;
  run.rebuild_client();
  run.frontend.answers_fail = boost::asio::error::operation_aborted;  // asking would fail the loop
  start();
  run.push({{"type", "ask_message"}, {"message_id", "m"}, {"questions", {{{"question", "Q"}}}}});
  feed({{"type", "_connection_error"}, {"error_message", "connection reset"}});
  EXPECT_THAT(out(), HasSubstr("The agent's question was withdrawn: the connection was lost."));
  EXPECT_EQ(out().find("failed to answer"), std::string::npos) << out();
  EXPECT_FALSE(loop->failed());
  EXPECT_THAT(out(), HasSubstr("connection reset"));
  EXPECT_TRUE(run.stop.is_set());
}

TEST_F(ReceiveLoopTest, SessionNoticeIsShownOncePerRun) {
  loop = run.receive_loop();
  loop->emit_session_notice(std::nullopt);
  loop->emit_session_notice(std::string());
  EXPECT_EQ(out(), "");
  loop->emit_session_notice(std::string("reusing thread t"));
  loop->emit_session_notice(std::string("reusing thread t"), true);
  auto first = out().find("reusing thread t");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out().find("reusing thread t", first + 1), std::string::npos);
}

TEST(ConnectionPrepare, EndsTheTurnAndHoldsThePrompt) {
  OfflineSession run;
  run.turn.started();
  ConnectionProbe::begin_reconnect(*run.connection);
  EXPECT_TRUE(run.gate->take_binding_notice());
  EXPECT_FALSE(run.turn.in_progress());
  EXPECT_TRUE(run.turn.ended_event().is_set());
  EXPECT_FALSE(run.gate->prompt_ready().is_set());
  EXPECT_TRUE(run.connection->reconnecting());
}

// A reconnect that fails binds nothing: the prompt must not wait for a binding for ever.
TEST(ConnectionPrepare, FailedReconnectReleasesThePrompt) {
  OfflineSession run;
  run.client_config->base_url = "ws://127.0.0.1:1";
  run.client_config->reconnect_attempts = 1;
  run.client_config->connect_timeout_seconds = 0.5;
  run.rebuild_client();
  EXPECT_THROW(testing::run_to_end(run.io, run.connection->reconnect(true)), std::exception);
  EXPECT_TRUE(run.gate->prompt_ready().is_set());
  EXPECT_FALSE(run.connection->reconnecting());
}

}  // namespace
}  // namespace vornik::pilotdeck
