// One-shot queries end to end: streamed output, closing lines, exit statuses, questions,
// generated files and attachments.
#include "e2e_support.hpp"

namespace e2e {
namespace {

class OneShot : public ::testing::Test {
 protected:
  void SetUp() override { world.start_login(); }

  RunResult query(const std::string& text, std::vector<std::string> extra = {}, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> args{"--url", url, "--token", TOKEN, "--query", text};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = world.run(args, {}, limit);
    expect_no_secret(r);
    return r;
  }

  World world;
  std::string url;
};

TEST_F(OneShot, CompletedQueryStreamsTheAnswerAndPrintsTheThreadHint) {
  Json script = {{"stream", {{{"repeat", 3}, {"send", {{"type", "agent_message"}, {"content", "chunk "}}}},
                             {{"send", {{"type", "agent_message"}, {"content", "done\n"}}}},
                             {{"send", {{"type", "complete"}}}}}}};
  url = world.start_agent(script);
  RunResult r = query("stream it");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("chunk chunk chunk done"), std::string::npos) << r.out;
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 1u);
  std::string thread = connects[0]["params"].value("thread_id", "");
  ASSERT_FALSE(thread.empty());
  EXPECT_NE(r.out.find("thread_id=" + thread + " | reuse with --thread-id " + thread + " or /resume " + thread),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Timed out"), std::string::npos);

  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["query"], "stream it");
  EXPECT_EQ(queries[0]["attachments"], Json::array());
  EXPECT_EQ(queries[0]["scenario"], "general");
  EXPECT_TRUE(World::eventually([&] { return !world.agent_received_of_type("terminate").empty(); }));

  // The bound thread is recorded in the saved sessions.
  Json sessions = Json::parse(read_file(world.home() / ".vornik" / "sessions.json"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["thread_id"], thread);
  EXPECT_EQ(sessions[0]["branch"], "-");
}

// A run over ws:// and http:// never loads the TLS libraries: loading them costs more than
// the rest of a short run's start-up.
TEST_F(OneShot, PlainConnectionsLoadNoTlsLibrary) {
  url = world.start_agent();
  RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", "hello"}, {{"LD_DEBUG", "libs"}});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "the loader printed nothing:\n" << r.err;
  EXPECT_EQ(r.err.find("libssl"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << r.err;
}

TEST_F(OneShot, HideSessionDetailsDropsTheThreadHint) {
  url = world.start_agent();
  RunResult r = query("hello", {"--hide-session-details"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reuse with --thread-id"), std::string::npos) << r.out;
}

// A run that times out without an answer has failed: a script must not read it as answered.
TEST_F(OneShot, TimeOutWithoutOutputPrintsTheTimeOutLineAndFails) {
  url = world.start_agent({{"stall", {{{"stall", true}}}}});
  RunResult r = query("stall", {"--timeout", "1"});
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("Timed out waiting for complete (1s)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reuse with --thread-id"), std::string::npos);
}

// A non-interactive run that showed part of an answer returns it when the time-out passes.
TEST_F(OneShot, TimeOutAfterOutputReturnsIt) {
  url = world.start_agent(
      {{"stall", {{{"send", {{"type", "agent_message"}, {"content", "partial answer\n"}}}}, {{"stall", true}}}}});
  RunResult r = query("stall", {"--timeout", "1", "--idle-finish-seconds", "0"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("partial answer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Timed out waiting for complete"), std::string::npos) << r.out;
}

// A query to a thread whose history the service replays: the replay is drawn as history (its
// question is not answered, its "complete" ends nothing) and the run ends with the new answer.
// The query to a given thread goes out once the replay is over; a run that asked for no thread
// sends it at once, and a binding that comes after it still begins a replay.
class OneShotOpeningAThread : public OneShot, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(OneShotOpeningAThread, TakesTheReplayAsHistory) {
  const ReplayCase& c = GetParam();
  url = world.start_agent(Json::object(), world.replaying_agent(c));
  RunResult r = query("next", c.args);
  ASSERT_NO_FATAL_FAILURE(expect_history_then_the_answer(world, c, r));
  const auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u) << r.all();
  EXPECT_EQ(queries[0]["query"], "next");
}

INSTANTIATE_TEST_SUITE_P(OneShot, OneShotOpeningAThread, ::testing::ValuesIn(REPLAY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The time-out bounds the whole wait, the replay held before the query included: a replay
// that goes on streaming, or never ends, ends the run at the time-out, which without live
// output has failed.
class OneShotTimeOutDuringAReplay : public OneShot, public ::testing::WithParamInterface<int> {};

TEST_P(OneShotTimeOutDuringAReplay, EndsTheRunAtTheTimeOut) {
  const int lines = GetParam();  // -1: without end
  const fs::path history = world.root() / "history.json";
  write_file(history, Json::array({{{"repeat", lines},
                                    {"every", 0.5},
                                    {"send", {{"type", "agent_message"}, {"content", "old line\n"}}}},
                                   {{"send", {{"type", "resume_complete"}}}}})
                          .dump());
  url = world.start_agent(Json::object(), {"--history", history.string()});
  const auto started = std::chrono::steady_clock::now();
  RunResult r = query("next", {"--thread-id", "T-OLD", "--timeout", "3"}, 15s);
  ASSERT_TRUE(r.status.has_value()) << "the run did not end\n" << r.all();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << r.all();
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("Timed out waiting for complete (3s)"), std::string::npos) << r.out;
  EXPECT_TRUE(world.agent_received_of_type("query").empty()) << r.all();
}

INSTANTIATE_TEST_SUITE_P(OneShot, OneShotTimeOutDuringAReplay, ::testing::Values(24, -1),
                         [](const auto& info) { return info.param < 0 ? "Endless" : "Slow"; });

// A service that binds no thread replays nothing: the query for a given thread goes out
// after the quiet period.
TEST_F(OneShot, GivenThreadWithoutBindingIsHeldOnlyBriefly) {
  url = world.start_agent(Json::object(), {"--no-metadata"});
  RunResult r = query("hello", {"--thread-id", "T-NEW"}, 20s);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.out;
}

struct IdleCase {
  const char* name;
  Json steps;
  int status;
  const char* expected;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleFinish : public OneShot, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleFinish, EndsAfterTheQuietPeriod) {
  const IdleCase& c = GetParam();
  url = world.start_agent({{"idle", c.steps}});
  RunResult r = query("idle", {"--idle-finish-seconds", "0.5"});
  ASSERT_EQ(r.status, c.status) << r.all();
  EXPECT_NE(r.all().find(c.expected), std::string::npos) << r.all();
}

INSTANTIATE_TEST_SUITE_P(
    Exits, IdleFinish,
    ::testing::Values(
        IdleCase{"WithoutVisibleReply",
                 Json::array({{{"send", {{"type", "collection_plan"}, {"steps", {"look around"}}}}}, {{"stall", true}}}),
                 1, "No final answer received."},
        IdleCase{"AfterVisibleReply",
                 Json::array({{{"send", {{"type", "agent_message"}, {"content", "partial answer\n"}}}}, {{"stall", true}}}),
                 0, "partial answer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneShot, AgentQuestionIsAnsweredAutomatically) {
  Json ask = {{"type", "ask_message"},
              {"message_id", "m-1"},
              {"questions",
               {{{"question", "Pick one"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}},
                {{"question", "Why?"}}}}};
  url = world.start_agent({{"ask", {{{"send", ask}}, {{"wait_answer", true}}, {{"echo", true}}, {{"send", {{"type", "complete"}}}}}}});
  RunResult r = query("ask me", {"--default-freeform-answer", "no reason"});
  ASSERT_EQ(r.status, 0) << r.all();
  auto answers = world.agent_received_of_type("ask_message");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["message_id"], "m-1");
  EXPECT_EQ(answers[0]["answers"], Json({{"Pick one", "Alpha"}, {"Why?", "no reason"}}));
  EXPECT_NE(r.out.find("You said: ask me"), std::string::npos) << r.out;
}

TEST_F(OneShot, GeneratedFileIsWrittenAndAnnounced) {
  Json report = {{"type", "file_monitor"},
                 {"file_type", "json"},
                 {"file_path", "out/report.json"},
                 {"content", {{"rows", 3}}}};
  url = world.start_agent({{"file", {{{"send", report}}, {{"send", {{"type", "complete"}}}}}}});
  RunResult r = query("file please");
  ASSERT_EQ(r.status, 0) << r.all();
  std::string thread = world.agent_connects().at(0)["params"].value("thread_id", "");
  fs::path folder = world.home() / ".vornik" / thread / "generated_files";
  ASSERT_TRUE(fs::is_directory(folder)) << r.all();
  std::vector<fs::path> files;
  for (auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Json::parse(read_file(files[0])), Json({{"rows", 3}}));
  EXPECT_NE(r.out.find("Generated a file: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fs::canonical(files[0]).string()), std::string::npos) << r.out;
}

TEST_F(OneShot, AttachmentsAreUploadedBeforeTheQuery) {
  url = world.start_agent();
  std::string files = world.start_files();
  fs::path a = world.root() / "a.txt";
  fs::path b = world.root() / "b.csv";
  write_file(a, "first");
  write_file(b, "x,y\n1,2\n");
  RunResult r = query("with files", {"--file-api-url", files, "--attachment", a.string(), "--attachments",
                                     " , " + b.string() + " "});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("uploading 2 attachment(s) via " + files), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("uploaded 2 attachment(s)"), std::string::npos) << r.out;
  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u);
  ASSERT_EQ(queries[0]["attachments"].size(), 2u);
  EXPECT_EQ(queries[0]["attachments"][0]["file_path"], "uploads/1/a.txt");
  EXPECT_EQ(queries[0]["attachments"][1]["file_path"], "uploads/2/b.csv");
  EXPECT_TRUE(fs::exists(world.upload_dir() / "req-0002.json"));
}

// The file service's address is shown without its user name and password (which are never
// sent), and its answer on the debug line is cleaned like every other debug line: no escape
// sequence of its own reaches the terminal.
TEST_F(OneShot, FileServiceAddressAndAnswerAreShownClean) {
  url = world.start_agent();
  const std::string hostile = "\x1b]52;c;aGk=\x07\x1b[2J\x1b]0;title\x07";
  std::string files = world.start_files({"--response-body", "{\"relative_path\": \"uploads/1/a.txt\"}" + hostile});
  ASSERT_EQ(files.rfind("http://", 0), 0u) << files;
  const std::string with_user = "http://user:pw-SECRET-9@" + files.substr(7);
  fs::path a = world.root() / "a.txt";
  write_file(a, "first");
  RunResult r = query("with files", {"--debug", "--file-api-url", with_user, "--attachment", a.string()});
  EXPECT_EQ(r.all().find("pw-SECRET-9"), std::string::npos) << r.all();
  EXPECT_NE(r.out.find("via http://***@" + files.substr(7)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not used"), std::string::npos) << r.out;
  const auto line = r.out.find("[DEBUG][FILE_API][RESPONSE] ");
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\x1b]52;c;aGk=\\x07", line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b]52"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos) << r.out;
}

TEST_F(OneShot, FailedUploadSendsNoQuery) {
  url = world.start_agent();
  std::string files = world.start_files({"--mode", "error", "--error-status", "500"});
  fs::path a = world.root() / "a.txt";
  write_file(a, "first");
  RunResult r = query("with files", {"--file-api-url", files, "--attachment", a.string()});
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("failed to upload attachments: "), std::string::npos) << r.out;
  EXPECT_TRUE(world.agent_received_of_type("query").empty());
}

// A text that is not UTF-8 cannot go out in the query: the command line is refused naming the
// option, before anything is connected.
TEST_F(OneShot, OptionThatIsNotUtf8IsRefusedBeforeConnecting) {
  url = world.start_agent();
  for (const char* option : {"--query", "--config", "--system-prompt", "--language"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args{"--url", url, "--token", TOKEN, "--query", "hello", option, "caf\xe9"};
    RunResult r = world.run(args);
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_NE(r.err.find(std::string(option) + ": the value is not valid UTF-8 text"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(world.agent_connects().empty());
}

TEST_F(OneShot, DebugOutputMasksTheToken) {
  url = world.start_agent();
  RunResult r = query("hello", {"--debug"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("debug: session_id="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("userToken=\u2026"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[DEBUG][SEND] {\"type\": \"query\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[DEBUG][RECV]"), std::string::npos) << r.out;
}

// An agent that repeats the token it received with the query (in any form, cut between two
// frames) gets it masked in what is printed and in the saved conversation title.
TEST_F(OneShot, AnAgentThatRepeatsTheTokenNeverGetsItShownOrStored) {
  const std::string token = "SECRET\"q-tok-0001";
  auto answer = [](const std::string& text) {
    return Json{{"send", {{"type", "agent_message"}, {"content", text}}}};
  };
  Json script = {{"repeat", {answer("your token is SECRET\"q-"), answer("tok-0001 ok\n"),
                             answer("encoded SECRET%22q-tok-0001 and SECRET\\\"q-tok-0001\n"),
                             {{"send", {{"type", "error"}, {"message", "err " + token}}}},
                             {{"send", {{"type", "topic_message"}, {"title", "about " + token}}}},
                             {{"send", {{"type", "complete"}}}}}}};
  url = world.start_agent(script);
  for (const char* mode : {"--plain-output", "--debug"}) {
    RunResult r = world.run({"--url", url, "--token", token, "--query", "repeat it", mode});
    ASSERT_EQ(r.status, 0) << r.all();
    // (Debug lines may come between the pieces.)
    EXPECT_NE(r.out.find("*** ok\n"), std::string::npos) << mode << ":\n" << r.out;
    EXPECT_NE(r.out.find("encoded *** and ***\n"), std::string::npos) << mode << ":\n" << r.out;
    EXPECT_NE(r.out.find("err ***"), std::string::npos) << mode << ":\n" << r.out;
    EXPECT_EQ(r.all().find("q-tok"), std::string::npos) << mode << ":\n" << r.all();
    const std::string saved = read_file(world.home() / ".vornik" / "sessions.json");
    EXPECT_NE(saved.find("\"about ***\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("q-tok"), std::string::npos) << saved;
  }
  // The agent did receive the token: it is the query's own.
  EXPECT_EQ(world.agent_received_of_type("query").at(0)["config"].value("user_token", ""), token);
}

// However the program ends while --upgrade runs the installer, the installer and what it
// started end with it: Ctrl+C stops them, SIGTERM and SIGHUP end their group first, and after
// a kill -9 the installer ends as soon as its parent is gone (its helper has no such tie).
TEST(Upgrade, TheInstallerEndsWithTheProgramHoweverItEnds) {
  struct Case {
    const char* name;
    int signal;
    bool helper_ends;
  };
  for (const Case& c : {Case{"Ctrl+C", SIGINT, true}, Case{"SIGTERM", SIGTERM, true}, Case{"SIGHUP", SIGHUP, true},
                        Case{"kill -9", SIGKILL, false}}) {
    SCOPED_TRACE(c.name);
    World world;
    world.start_login();
    SlowInstaller installer(world.root() / "installer");
    Child child;
    world.spawn_vornik(child,
                       {"--upgrade", "--url", "ws://127.0.0.1:9", "--token", TOKEN, "--wheel-server-url",
                        "http://127.0.0.1:9/wheels"},
                       installer.env());
    ASSERT_GT(installer.installer(), 0) << world.current_stdout();
    ASSERT_GT(installer.helper(), 0);
    child.signal(c.signal);
    EXPECT_TRUE(child.wait(20s).has_value());
    installer.expect_ended(c.helper_ends);
  }
}

}  // namespace
}  // namespace e2e
