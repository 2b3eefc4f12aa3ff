// The interactive shell end to end: the line editor on a pseudo terminal, and the plain shell
// with standard input from a file.
#include <chrono>
#include <thread>

#include "shell_pty_support.hpp"

namespace e2e {
namespace {

using Shell = ShellTest;

TEST_F(Shell, PromptToolbarCompletionAndExit) {
  url = world.start_agent();
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.wait_for("language - | thread ", 0);
  v.wait_for(" | type / for commands | /new fresh session", 0);
  v.send("/att");
  at = v.wait_for("/attach <path>", at);
  v.wait_for("queue a local attachment", 0);
  v.wait_for("/attachments", 0);
  v.send("\x7f\x7f\x7f\x7f");
  v.send("/exit\r");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_TRUE(world.agent_received_of_type("query").empty());
  EXPECT_TRUE(World::eventually([&] { return !world.agent_received_of_type("terminate").empty(); }));
}

TEST_F(Shell, AgentQuestionIsAnsweredInTheInlineForm) {
  Json ask = {{"type", "ask_message"},
              {"message_id", "m-1"},
              {"questions", {{{"question", "Pick one"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}}}}};
  url = world.start_agent({{"ask", {{{"send", ask}}, {{"wait_answer", true}}, {{"echo", true}}, {{"send", {{"type", "complete"}}}}}}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask me\r");
  at = v.wait_for("Agent asked for input", at);
  v.wait_for("Beta", at);
  v.send("\x1b[B");  // Down
  std::this_thread::sleep_for(100ms);
  v.send("\r");
  at = v.wait_for("You said: ask me", at);
  auto answers = world.agent_received_of_type("ask_message");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["answers"], Json({{"Pick one", "Beta"}}));
  // The prompt comes back after the form.
  v.wait_for(PLACEHOLDER, at);
  v.send("\x04");  // Ctrl+D: end of input
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

TEST_F(Shell, CtrlCAtIdlePromptKeepsTheShellRunning) {
  url = world.start_agent();
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("\x03");
  at = v.wait_for("No active turn to interrupt", at);
  at = v.wait_for(PLACEHOLDER, at);
  expect_still_answers_then_ends(v, at);
}

// /upgrade at the prompt with the slow installer; returns where its first line ends, once the
// installer and its helper run.
std::size_t start_slow_upgrade(PtyVornik& v, const SlowInstaller& installer) {
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/upgrade\r");
  at = v.wait_for("Upgrading vornik_cli", at);
  EXPECT_GT(installer.installer(), 0);
  EXPECT_GT(installer.helper(), 0);
  return at;
}

// Ctrl+C during /upgrade stops the installer and what it started; the shell says so and goes on.
TEST_F(Shell, CtrlCDuringUpgradeStopsTheInstallerAndTheShellGoesOn) {
  url = world.start_agent();
  SlowInstaller installer(world.root() / "installer");
  PtyVornik v(world, args(), installer.env());
  std::size_t at = start_slow_upgrade(v, installer);
  v.send("\x03");
  at = v.wait_for("Upgrade interrupted.", at);
  installer.expect_ended();
  EXPECT_EQ(v.text().find("No active turn to interrupt"), std::string::npos) << v.text();
  EXPECT_EQ(v.text().find("Upgrade failed"), std::string::npos) << v.text();
  at = v.wait_for(PLACEHOLDER, at);
  expect_still_answers_then_ends(v, at);
}

// A double Ctrl+C during /upgrade ends the program, and the installer with it.
TEST_F(Shell, DoubleCtrlCDuringUpgradeEndsTheInstallerToo) {
  url = world.start_agent();
  SlowInstaller installer(world.root() / "installer");
  PtyVornik v(world, args(), installer.env());
  const std::size_t at = start_slow_upgrade(v, installer);
  v.send("\x03");
  std::this_thread::sleep_for(100ms);  // (two presses at once would reach the process as one signal)
  v.send("\x03");
  v.wait_for("Exiting (double Ctrl+C)", at);
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  installer.expect_ended();
}

// A session that ends on its own while /upgrade runs (here its connection is lost for good)
// stops the installer instead of waiting out its time limit.
TEST_F(Shell, ASessionThatEndsDuringUpgradeStopsTheInstaller) {
  url = world.start_agent(Json::object(), {"--drop-first-after", "2", "--accept-first", "1", "--reject-status", "503"});
  SlowInstaller installer(world.root() / "installer");
  PtyVornik v(world, ReconnectPause{0.05}, args(), installer.env());
  start_slow_upgrade(v, installer);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(v.wait_exit(30s), 0) << v.text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  installer.expect_ended();
}

// While a turn runs the prompt does not read, so Ctrl+C is how the turn is interrupted.
TEST_F(Shell, CtrlCDuringSlowTurnInterruptsIt) {
  Json slow = Json::array({{{"send", {{"type", "agent_message"}, {"content", "working on it"}}}},
                           {{"wait_interrupt", 8}},
                           {{"send", {{"type", "agent_message"}, {"content", "too late"}}}},
                           {{"send", {{"type", "complete"}}}}});
  url = world.start_agent({{"slow", slow}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("slow turn\r");
  at = v.wait_for("working on it", at);
  v.send("\x03");
  at = v.wait_for("Interrupt sent", at);
  at = v.wait_for("Turn terminated.", at);
  at = v.wait_for(PLACEHOLDER, at);
  EXPECT_EQ(world.agent_received_of_type("interrupt").size(), 1u);
  v.send("after\r");
  at = v.wait_for("You said: after", at);
  v.wait_for(PLACEHOLDER, at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(v.text().find("too late"), std::string::npos) << v.text();
  EXPECT_EQ(v.text().find(TOKEN), std::string::npos) << v.text();
}

TEST_F(Shell, LostConnectionReconnectsAndAnswersTheNextQuery) {
  url = world.start_agent({{"drop", {{{"drop", true}}}}});
  // Long enough that the line below is typed during it.
  PtyVornik v(world, ReconnectPause{0.3}, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  std::string thread = last_connect_thread();
  v.send("drop now\r");
  at = v.wait_for("Connection lost. Reconnecting (attempt 1/3)...", at);
  // Typed during the reconnect's pause: the prompt must not take it before the new connection.
  v.send("back again\r");
  at = v.wait_for("You said: back again", at);
  v.wait_for(PLACEHOLDER, at);
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(last_connect_thread(), thread);  // the reconnect stays on the same thread
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(v.text().find(TOKEN), std::string::npos) << v.text();
}

TEST_F(Shell, NewSessionInLineEditorGivesPromptBack) {
  url = world.start_agent();
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/new\r");
  at = v.wait_for("started fresh session ", at);
  at = v.wait_for(PLACEHOLDER, at);
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 2u);
  std::string fresh = v.text().substr(at);
  v.send("/thread\r");
  at = v.wait_for("thread_id=", at);
  v.send("first of the new\r");
  at = v.wait_for("You said: first of the new", at);
  v.wait_for(PLACEHOLDER, at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(v.text().find(TOKEN), std::string::npos) << v.text();
}

// A /new whose reconnect fails binds no thread: the prompt must come back anyway, so the
// user can try again or leave.
TEST_F(Shell, FailedNewGivesThePromptBack) {
  url = world.start_agent(Json::object(), {"--accept-first", "1", "--reject-status", "503"});
  PtyVornik v(world, ReconnectPause{0.05}, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/new\r");
  // Three attempts with their pauses, then the report of the last one.
  at = v.wait_for("HTTP 503", at);
  at = v.wait_for(PLACEHOLDER, at);
  v.send("/exit\r");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(v.text().find(TOKEN), std::string::npos) << v.text();
}

// On a terminal, the closing text of a one-shot run that timed out starts on its own line
// rather than after the answer's last words.
TEST_F(Shell, OneShotClosingTextStartsOnItsOwnLine) {
  Json partial = Json::array({{{"send", {{"type", "agent_message"}, {"content", "partial answer"}}}}, {{"stall", true}}});
  url = world.start_agent({{"slow", partial}});
  PtyVornik v(world, args({"--query", "slow please", "--timeout", "1"}));
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  std::string text = v.text();
  auto answer = text.find("partial answer");
  auto closing = text.find("No explicit complete received; returning latest output.");
  ASSERT_NE(answer, std::string::npos) << text;
  ASSERT_NE(closing, std::string::npos) << text;
  EXPECT_NE(text.substr(answer, closing - answer).find('\n'), std::string::npos) << text;
}

TEST_F(Shell, ResumePickerEscapeFallsBackToNumberedList) {
  url = world.start_agent();
  save_sessions({"T-NEWER", "T-OLDER"});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/resume\r");
  at = v.wait_for("Resume", at);
  v.wait_for("T-OLDER", at);
  v.send("\x1b");  // a lone Escape leaves the form
  at = v.wait_for("Resume a previous session", at);
  at = v.wait_for("Resume session", at);
  v.send("T-OLDER\r");  // the session of this run may be listed first by now
  at = v.wait_for("resuming thread T-OLDER", at);
  v.wait_for("reusing thread T-OLDER", at);
  EXPECT_EQ(last_connect_thread(), "T-OLDER");
  // The line-editor prompt now waits for the resumed thread's history; a double Ctrl+C ends
  // the run at any time.
  v.send("\x03");
  at = v.wait_for("Press Ctrl+C again to exit.", at);
  v.send("\x03");  // (two presses at once would reach the process as one signal)
  v.wait_for("Exiting (double Ctrl+C)", at);
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// The saved sessions are the store's texts: neither the picker nor its numbered list draws the
// run's token, in a thread id or in a time the picker cannot read and shows as stored.
TEST_F(Shell, SavedSessionsAreDrawnWithoutTheToken) {
  url = world.start_agent();
  const std::string token = TOKEN;
  write_file(world.home() / ".vornik" / "sessions.json",
             Json::array({{{"thread_id", "T-" + token}, {"created_at", "2026-01-01T00:00:00+00:00"}, {"endpoint", url},
                           {"user_id", "user-1"}, {"updated_at", "after " + token}}})
                 .dump());
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/resume\r");
  at = v.wait_for("T-***", at);
  v.wait_for("after ***", at);
  v.send("\x1b");  // a lone Escape leaves the form for the numbered list
  at = v.wait_for(". T-***", at);  // (the session of this run comes first)
  at = v.wait_for("Resume session (1): ", at);
  v.send("\x03");
  at = v.wait_for(PLACEHOLDER, at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(v.raw().find(token), std::string::npos) << v.text();
}

// Started with standard input closed (as daemons and some hosts start children), the shell
// must see the end of its input at once: no query sent, no wait, status 0.
TEST_F(Shell, ClosedStandardInputEndsTheShellAtOnce) {
  url = world.start_agent();
  Child child;
  std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", binary_dir() + "/bin/vornik"};
  for (auto& a : args()) sh.push_back(a);
  world.spawn(child, sh, {}, world.root());
  RunResult r = world.collect(child, 15s);
  ASSERT_TRUE(r.status.has_value()) << "the shell waited on a closed input\n" << r.all();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(world.agent_received_of_type("query").empty());
  expect_no_secret(r);
}

// A piped line that arrives while the connection is being re-opened waits for it instead of
// meeting the closed one.
TEST_F(Shell, PipedLineDuringAReconnectWaitsForTheConnection) {
  url = world.start_agent({{"drop", {{{"drop", true}}}}});
  RunResult r = run_with_input("drop now\nafter the drop\n", {}, 30s, ReconnectPause{0.3});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Connection lost. Reconnecting (attempt 1/3)..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You said: after the drop"), std::string::npos) << r.all();
  EXPECT_EQ(r.all().find("CLI invocation failed"), std::string::npos) << r.all();
  EXPECT_EQ(r.all().find("Operation canceled"), std::string::npos) << r.all();
  expect_no_secret(r);
}

// A failed reconnect under a waiting piped line: tests/pilotdeck/driver/connection_loss_test.cpp
// runs that in process, where the pauses before reconnecting can be short.

// A piped line after /resume waits until the replay of the thread is over (here the quiet
// period ends it), as the terminal prompt does: its turn's question is a live one and is
// answered (piped input: with the first option) instead of being held as replayed history.
TEST_F(Shell, PipedLineAfterResumeWaitsForTheReplay) {
  fs::path history = world.root() / "history.json";
  write_file(history, Json::array({{{"send", {{"type", "agent_message"}, {"content", "replayed answer"}}}}}).dump());
  Json ask = {{"type", "ask_message"},
              {"message_id", "m-1"},
              {"questions", {{{"question", "Pick one"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}}}}};
  url = world.start_agent({{"ask1", {{{"send", ask}}, {{"wait_answer", true}}, {{"echo", true}}, {{"send", {{"type", "complete"}}}}}}},
                          {"--history", history.string()});
  RunResult r = run_with_input("/resume t-old\nask1\n/exit\n", {}, 30s);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: ask1"), std::string::npos) << r.out;
  const auto answers = world.agent_received_of_type("ask_message");
  ASSERT_EQ(answers.size(), 1u) << r.all();
  EXPECT_EQ(answers[0]["answers"], Json({{"Pick one", "Alpha"}})) << r.all();
}

// After a thread change or a reconnect the service may bind no thread at all: the piped shell
// reads on after the quiet period instead of waiting for ever.
struct NoBindingCase {
  const char* name;
  std::string input;
  Json script;
  bool saved_session = false;  // the picker gets one to choose
};

void PrintTo(const NoBindingCase& c, std::ostream* os) { *os << c.name; }

class PipedShellWithoutBinding : public ShellTest, public ::testing::WithParamInterface<NoBindingCase> {};

TEST_P(PipedShellWithoutBinding, ReadsOnAfterTheQuietPeriod) {
  const NoBindingCase& c = GetParam();
  url = world.start_agent(c.script, {"--no-metadata"});
  if (c.saved_session) save_sessions({"t-saved"});
  RunResult r = run_with_input(c.input, {}, 40s, ReconnectPause{0.2});
  ASSERT_TRUE(r.status.has_value()) << "the shell never read again\n" << r.all();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
  EXPECT_EQ(world.agent_received_of_type("query").back()["query"], "hello");
  expect_no_secret(r);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, PipedShellWithoutBinding,
    ::testing::Values(NoBindingCase{"New", "/new\nhello\n/exit\n", Json::object()},
                      NoBindingCase{"Resume", "/resume t-old\nhello\n/exit\n", Json::object()},
                      NoBindingCase{"Picker", "/resume\n1\nhello\n/exit\n", Json::object(), true},
                      NoBindingCase{"CountedReconnect", "drop now\nhello\n/exit\n", {{"drop", {{{"drop", true}}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that opens a thread with history takes the replay as history: its question is not
// answered, its "complete" ends nothing, and the piped lines are answered live. With a given
// thread the first line goes out once the replay is over; a run that asked for no thread sends
// it at once, and a binding that comes after it still begins a replay.
class PipedShellOpeningAThread : public ShellTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(PipedShellOpeningAThread, TakesTheReplayAsHistory) {
  const ReplayCase& c = GetParam();
  url = world.start_agent(Json::object(), world.replaying_agent(c));
  RunResult r = run_with_input("next\nsecond\n", c.args, 30s);
  ASSERT_NO_FATAL_FAILURE(expect_history_then_the_answer(world, c, r));
  EXPECT_NE(r.out.find("You said: second"), std::string::npos) << r.out;
  const auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 2u) << r.all();
  EXPECT_EQ(queries[0]["query"], "next");
  EXPECT_EQ(queries[1]["query"], "second");
}

INSTANTIATE_TEST_SUITE_P(Shell, PipedShellOpeningAThread, ::testing::ValuesIn(REPLAY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A live question right after the replay (the agent asks it on its own), answered at once
// since the input is piped: a line piped in just after the answer goes out only once the
// agent's turn that asked is over, so what the agent said after the answer ends its line
// before that line's answer begins.
TEST_F(Shell, PipedLineAfterALiveQuestionStartsItsAnswerOnItsOwnLine) {
  const fs::path history = world.root() / "history.json";
  write_file(history,
             Json::array({{{"send", {{"type", "resume_complete"}}}},
                          {{"send", {{"type", "ask_message"},
                                     {"message_id", "live-ask"},
                                     {"questions", {{{"question", "Live Q?"}, {"options", {"yes", "no"}}}}}}}},
                          {{"wait_answer", true}},
                          {{"sleep", 0.5}},
                          {{"send", {{"type", "agent_message"}, {"content", "thanks for live answer"}}}},
                          {{"send", {{"type", "complete"}}}}})
                 .dump());
  url = world.start_agent(Json::object(), {"--history", history.string()});
  std::vector<std::string> argv = vornik_command();
  for (auto& a : args({"--thread-id", "T-OLD"})) argv.push_back(a);
  // The answers and queries the agent received (the terminate of a run ended may still be
  // logged later).
  const auto exchanged = [this] {
    std::vector<std::string> out;
    for (auto& m : world.agent_received())
      if (m.value("type", "") != "terminate") out.push_back(m.value("type", ""));
    return out;
  };
  // Repeated: when the line comes relative to the agent's reply is a race.
  for (int i = 0; i < 5; ++i) {
    const std::size_t earlier = exchanged().size();
    Child child;
    child.start({.argv = argv,
                 .env = world.environment({}),
                 .cwd = world.root(),
                 .stdin_pipe = true,
                 .stdout_file = world.root() / "stdout.txt",
                 .stderr_file = world.root() / "stderr.txt"});
    ASSERT_TRUE(World::eventually([&] { return exchanged().size() > earlier; })) << "run " << i;
    ASSERT_TRUE(child.write_stdin("new question 3\n"));
    child.close_stdin();
    RunResult r = world.collect(child, 30s);
    ASSERT_EQ(r.status, 0) << "run " << i << "\n" << r.all();
    const auto answer = r.out.find("You said: new question 3");
    ASSERT_NE(answer, std::string::npos) << "run " << i << "\n" << r.out;
    const auto line_start = r.out.rfind('\n', answer);
    EXPECT_EQ(r.out.substr(line_start + 1, answer - line_start - 1).find("thanks"), std::string::npos) << r.out;
    std::vector<std::string> order = exchanged();
    order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(earlier));
    EXPECT_EQ(order, (std::vector<std::string>{"ask_message", "query"})) << "run " << i << "\n" << r.all();
  }
}

// A thread change the service refused leaves no connection: the next line opens one for the
// thread the shell names now and is answered, or says plainly that it could not.
struct RefusedChangeCase {
  const char* name;
  int refusals;  // upgrades refused after the first connection (-1: all)
};

void PrintTo(const RefusedChangeCase& c, std::ostream* os) { *os << c.name; }

class PipedShellAfterARefusedChange : public ShellTest, public ::testing::WithParamInterface<RefusedChangeCase> {};

TEST_P(PipedShellAfterARefusedChange, NextLineReconnects) {
  const RefusedChangeCase& c = GetParam();
  url = world.start_agent(Json::object(), {"--accept-first", "1", "--reject-status", "503", "--reject-count",
                                           std::to_string(c.refusals)});
  RunResult r = run_with_input("/new\n/thread\nhello\n/exit\n", {}, 40s, ReconnectPause{0.1});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.all().find("WebSocket is not connected"), std::string::npos) << r.all();
  EXPECT_NE(r.out.find("Not connected. Reconnecting..."), std::string::npos) << r.out;
  const auto connects = world.agent_connects();
  if (c.refusals < 0) {
    EXPECT_TRUE(world.agent_received_of_type("query").empty()) << r.all();
    const std::string report = "Error: Failed to reach the websocket endpoint.";
    const auto first = r.out.find(report);
    ASSERT_NE(first, std::string::npos) << r.out;
    // Once for /new, once for the line.
    EXPECT_NE(r.out.find(report, first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HTTP 503"), std::string::npos) << r.out;
  } else {
    EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
    ASSERT_EQ(connects.size(), 2u) << r.all();
    // The thread /new named (and /thread showed) is the one the line reconnected to.
    const std::string named = connects[1]["params"].value("thread_id", "");
    ASSERT_FALSE(named.empty());
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Shell, PipedShellAfterARefusedChange,
                         ::testing::Values(RefusedChangeCase{"ServiceBack", 3}, RefusedChangeCase{"StillRefused", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the input's last line, the output ends with a line end, not on the open prompt.
TEST_F(Shell, PipedRunEndsWithALineEnd) {
  url = world.start_agent();
  for (const char* input : {"hi\n", "hi", ""}) {
    RunResult r = run_with_input(input);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(r.out.ends_with("\n> \n")) << "input \"" << input << "\":\n" << r.out;
  }
}

TEST_F(Shell, PlainShellWithPipedInput) {
  url = world.start_agent();
  std::string files = world.start_files();
  fs::path file = world.root() / "notes.txt";
  write_file(file, "some notes");
  // Standard input from a file: the driver runs the plain reader.
  RunResult r = run_with_input("/attachments\n/new\n/thread\n  hello  \n/frob this\n/resume T-RES-1\n/attach " +
                                   file.string() + "\n/attachments\nwith a file\n/attachments\n",
                               {"--file-api-url", files});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find(std::string("\n") + PLACEHOLDER + "\n\n> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no queued attachments"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("started fresh session "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You said: hello\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You said: /frob this"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("resuming thread T-RES-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("queued attachment #1: " + file.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Queued attachments\n  1. " + file.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You said: with a file"), std::string::npos) << r.out;
  // The queue was emptied by the query that carried it.
  EXPECT_NE(r.out.rfind("no queued attachments"), r.out.find("no queued attachments")) << r.out;

  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0]["query"], "hello");
  EXPECT_EQ(queries[1]["query"], "/frob this");
  EXPECT_EQ(queries[0]["attachments"], Json::array());
  ASSERT_EQ(queries[2]["attachments"].size(), 1u);
  EXPECT_EQ(queries[2]["attachments"][0]["file_path"], "uploads/1/notes.txt");
  // "/new" switched to a fresh thread, "/resume" to the given one.
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 3u);
  std::string fresh = connects[1]["params"].value("thread_id", "");
  EXPECT_NE(r.out.find("thread_id=" + fresh), std::string::npos) << r.out;
  EXPECT_EQ(connects[2]["params"].value("thread_id", ""), "T-RES-1");
  expect_no_secret(r);
}

// A piped line that is not UTF-8 is refused as such, not as a lost connection; nothing is
// sent for it, and the shell goes on with the next line on the same connection.
TEST_F(Shell, PipedLineThatIsNotUtf8IsRefusedAndTheShellGoesOn) {
  url = world.start_agent();
  RunResult r = run_with_input("before\ncaf\xe9 cr\xe8me\nafter\n");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Error: The line is not valid UTF-8 text; it was not sent.\n"
                       "Hint: Type or pipe UTF-8 text (convert other encodings first, for example with iconv)."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Failed to reach"), std::string::npos) << r.out;
  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0]["query"], "before");
  EXPECT_EQ(queries[1]["query"], "after");
  EXPECT_EQ(world.agent_connects().size(), 1u);
}

TEST_F(Shell, PipedPickerListsTheThreadsOfThisRun) {
  url = world.start_agent();
  RunResult r = run_with_input("hi\n/new\n/resume\n1\n/exit\n");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out.find("No saved sessions found."), std::string::npos) << r.out;
  // The picker's answer chose a thread; it was not sent to the agent.
  auto queries = world.agent_received_of_type("query");
  ASSERT_EQ(queries.size(), 1u) << r.out;
  EXPECT_EQ(queries[0]["query"], "hi");
  // Newest first: choice 1 is the thread /new started.
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 3u) << r.out;
  const std::string fresh = connects[1]["params"].value("thread_id", "");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(connects[2]["params"].value("thread_id", ""), fresh) << r.out;
  expect_no_secret(r);
}

}  // namespace
}  // namespace e2e
