// The interactive shell after something goes wrong, and what stays on screen: Ctrl+C at plain
// prompts, questions that arrive while a prompt waits, output that bypasses the prompt, resizes,
// keys typed during a turn, and the editing keys.
#include <algorithm>
#include <chrono>
#include <thread>

#include "shell_pty_support.hpp"

namespace e2e {
namespace {

using Rows = std::vector<std::string>;

Json question(const std::string& id, const std::string& text, const std::vector<std::string>& labels) {
  Json options = Json::array();
  for (const auto& label : labels) options.push_back({{"label", label}});
  return {{"type", "ask_message"}, {"message_id", id}, {"questions", {{{"question", text}, {"options", options}}}}};
}

// A turn that answers the query and completes; `later` runs after the completion, while the
// next prompt waits.
Json answered_then(std::vector<Json> later) {
  Json steps = Json::array({{{"echo", true}}, {{"send", {{"type", "complete"}}}}, {{"sleep", 0.3}}});
  for (auto& step : later) steps.push_back(std::move(step));
  return steps;
}

Json send(const Json& message) { return {{"send", message}}; }
Json message(const std::string& text) { return {{"type", "agent_message"}, {"content", text}}; }

// The answers to questions the agent received, in order.
std::vector<Json> answers(const World& world) { return world.agent_received_of_type("ask_message"); }

std::vector<std::string> queries(const World& world) {
  std::vector<std::string> out;
  for (auto& q : world.agent_received_of_type("query")) out.push_back(q.value("query", ""));
  return out;
}

int count_rows(const Rows& rows, const std::string& needle) {
  return static_cast<int>(std::count_if(rows.begin(), rows.end(),
                                        [&](const std::string& r) { return r.find(needle) != std::string::npos; }));
}

// The first (or the last) row holding `needle`; -1 when none does.
int find_row(const Rows& rows, const std::string& needle, bool last = false) {
  int found = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(needle) == std::string::npos) continue;
    found = static_cast<int>(i);
    if (!last) break;
  }
  return found;
}

int last_row_with_text(const Rows& rows) {
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i)
    if (!rows[static_cast<std::size_t>(i)].empty()) return i;
  return -1;
}

const char* const TOOLBAR_START = "language - | thread ";
const char* const TOOLBAR_END = " | type / for commands | /new fresh session";

// The idle prompt is whole: one input row showing the placeholder, one toolbar row, the toolbar
// the last row with text.
bool idle_prompt_whole(const Rows& rows) {
  int input = find_row(rows, PLACEHOLDER);
  int bar = find_row(rows, TOOLBAR_START);
  return count_rows(rows, PLACEHOLDER) == 1 && count_rows(rows, TOOLBAR_START) == 1 && input >= 0 &&
         rows[static_cast<std::size_t>(input)] == std::string("> ") + PLACEHOLDER && bar > input &&
         rows[static_cast<std::size_t>(bar)].find(TOOLBAR_END) != std::string::npos && bar == last_row_with_text(rows);
}

using ShellRecovery = ShellTest;

// Ctrl+C at a plain answer prompt leaves the question unanswered; the next plain prompt reads
// the keyboard as before.
TEST_F(ShellRecovery, CtrlCAtAPlainAnswerPromptSendsNoAnswer) {
  url =
      world.start_agent({{"ask later", answered_then({send(question("m-1", "First question", {"Alpha", "Beta"})),
                                                      send(question("m-2", "Second question", {"Gamma", "Delta"}))})}});
  // The line editor with plain prompts for questions.
  PtyVornik v(world, args({"--prompt-shell"}), {{"NO_COLOR", "1"}});
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask later\r");
  at = v.wait_for("First question", at);
  at = v.wait_for("Your answer (1): ", at);
  v.send("\x03");
  at = v.wait_for("Second question", at);
  at = v.wait_for("Your answer (1): ", at);
  v.send("2\r");
  at = v.wait_for(PLACEHOLDER, at);
  ASSERT_TRUE(World::eventually([&] { return !answers(world).empty(); })) << v.text();
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  auto sent = answers(world);
  ASSERT_EQ(sent.size(), 1u) << v.text();
  EXPECT_EQ(sent[0]["message_id"], "m-2");
  EXPECT_EQ(sent[0]["answers"], Json({{"Second question", "Delta"}}));
}

// The same at the numbered list of saved sessions: nothing is resumed, and the list asked for
// again reads the choice.
TEST_F(ShellRecovery, CtrlCAtThePlainSessionListResumesNothing) {
  url = world.start_agent();
  save_sessions({"T-NEWER", "T-OLDER"});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  std::string first_thread = last_connect_thread();
  for (int round = 0; round < 2; ++round) {
    v.send("/resume\r");
    at = v.wait_for("T-OLDER", at);
    v.send("\x1b");  // a lone Escape leaves the form for the numbered list
    at = v.wait_for("Resume session (1): ", at);
    if (round == 0) {
      v.send("\x03");
      at = v.wait_for(PLACEHOLDER, at);
      EXPECT_EQ(world.agent_connects().size(), 1u) << v.text();
    } else {
      v.send("T-OLDER\r");
      at = v.wait_for("reusing thread T-OLDER", at);
    }
  }
  auto connects = world.agent_connects();
  ASSERT_EQ(connects.size(), 2u) << v.text();
  EXPECT_EQ(connects[0]["params"].value("thread_id", ""), first_thread);
  EXPECT_EQ(connects[1]["params"].value("thread_id", ""), "T-OLDER");
}

// A question arrives while the line editor waits; Ctrl+C in its form leads to the plain
// prompts, which read in cooked mode: the typed answer shows, and the option it names is sent.
TEST_F(ShellRecovery, PlainPromptsAfterACancelledFormReadWithEcho) {
  url = world.start_agent({{"ask later", answered_then({send(question("m-1", "Pick one", {"Alpha", "Beta"}))})}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask later\r");
  at = v.wait_for("You said: ask later", at);
  at = v.wait_for("Beta", at);
  v.send("\x03");
  const std::string answer_prompt = "Your answer (1): ";
  at = v.wait_for(answer_prompt, at) - answer_prompt.size();
  v.send("2\r");
  at = v.wait_for(answer_prompt + "2\n", at);
  at = v.wait_for(PLACEHOLDER, at);
  ASSERT_TRUE(World::eventually([&] { return !answers(world).empty(); })) << v.text();
  auto sent = answers(world);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["answers"], Json({{"Pick one", "Beta"}}));
  // The prompt starts on its own row, and the line editor reads keys again afterwards.
  Rows rows = v.screen();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Your answer (1): 2"), rows.end()) << PtyVornik::show(rows);
  v.send("after\r");
  at = v.wait_for("You said: after", at);
  v.wait_for(PLACEHOLDER, at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// The plain shell on a terminal (asked for, or because the terminal takes no escape sequences):
// Ctrl+C at its prompt says there is no turn and draws the prompt again; the line being typed
// is dropped, as the terminal drops it, and the next line is read as usual.
struct PlainShellCase {
  std::string name;
  std::string variable;  // set to "1" unless it is TERM, set to "dumb"
};

void PrintTo(const PlainShellCase& c, std::ostream* os) { *os << c.name; }

class PlainShellCtrlC : public ShellTest, public ::testing::WithParamInterface<PlainShellCase> {};

TEST_P(PlainShellCtrlC, DrawsThePromptAgain) {
  url = world.start_agent();
  const std::string& variable = GetParam().variable;
  PtyVornik v(world, args(), {{variable, variable == "TERM" ? "dumb" : "1"}}, 80, 24);
  std::size_t at = v.wait_for("> ", v.wait_for(PLACEHOLDER));
  v.send("given up");
  v.send("\x03");
  at = v.wait_for("No active turn to interrupt. Press Ctrl+C again to exit.", at);
  at = v.wait_for("> ", v.wait_for(PLACEHOLDER, at));
  v.wait_screen(
      [](const Rows& rows) {
        std::size_t last = rows.size();
        while (last > 0 && rows[last - 1].empty()) --last;
        return last >= 5 && rows[last - 1] == ">" && rows[last - 3] == PLACEHOLDER &&
               rows[last - 5].find("No active turn") != std::string::npos;
      },
      "the prompt under the notice");
  v.send("next\r");
  at = v.wait_for("You said: next", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(queries(world), (std::vector<std::string>{"next"})) << v.text();
}

INSTANTIATE_TEST_SUITE_P(ShellRecovery, PlainShellCtrlC,
                         ::testing::Values(PlainShellCase{"PromptShellOff", "VORNIK_DISABLE_PROMPT_SHELL"},
                                           PlainShellCase{"NoColor", "NO_COLOR"}, PlainShellCase{"DumbTerminal", "TERM"}),
                         [](const auto& info) { return info.param.name; });

// The plain shell on a terminal: a question that arrives while it waits for a line gets the keys
// (in its form, or at the plain prompt without colours), and nothing typed for it reaches the
// agent as a query.
class PlainShellQuestion : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlainShellQuestion, TakesTheKeysWhileItIsOpen) {
  const bool plain_prompt = GetParam();
  url = world.start_agent({{"ask later", answered_then({send(question("m-1", "Pick one", {"Alpha", "Beta"}))})}});
  std::map<std::string, std::string> env{{"VORNIK_DISABLE_PROMPT_SHELL", "1"}};
  if (plain_prompt) env["NO_COLOR"] = "1";
  PtyVornik v(world, args(), env);
  std::size_t at = v.wait_for("> ", v.wait_for(PLACEHOLDER));
  v.send("ask later\r");
  at = v.wait_for("You said: ask later", at);
  if (plain_prompt) {
    at = v.wait_for("Your answer (1): ", at);
    v.send("2\r");
  } else {
    at = v.wait_for("Beta", at);
    v.send("\x1b[B");  // Down
    std::this_thread::sleep_for(100ms);
    v.send("\r");
  }
  ASSERT_TRUE(World::eventually([&] { return !answers(world).empty(); })) << v.text();
  v.send("next\r");
  at = v.wait_for("You said: next", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  auto sent = answers(world);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["answers"], Json({{"Pick one", "Beta"}}));
  EXPECT_EQ(queries(world), (std::vector<std::string>{"ask later", "next"})) << v.text();
}

INSTANTIATE_TEST_SUITE_P(ShellRecovery, PlainShellQuestion, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainPrompt" : "Form"; });

// Ctrl+D at a plain prompt on a terminal ends that one read: its question takes the default and
// the next questions are still asked; at the numbered list of sessions nothing is resumed and
// the shell reads on. At the shell's own prompt Ctrl+D still ends the shell. In the line-editor
// shell and in the plain one.
class PlainPromptCtrlD : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlainPromptCtrlD, EndsOneReadNotTheSession) {
  Json three = {{"type", "ask_message"},
                {"message_id", "m-1"},
                {"questions",
                 {{{"question", "First"}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}},
                  {{"question", "Second"}, {"options", {{{"label", "C"}}, {{"label", "D"}}}}},
                  {{"question", "Third"}, {"options", {{{"label", "E"}}, {{"label", "F"}}}}}}}};
  url = world.start_agent({{"ask", {send(three), {{"wait_answer", true}}, {{"echo", true}}, send({{"type", "complete"}})}}});
  save_sessions({"T-OLDER"});
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  if (GetParam()) env["VORNIK_DISABLE_PROMPT_SHELL"] = "1";
  PtyVornik v(world, args(), env);
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask\r");
  const std::string prompt = "Your answer (1): ";
  for (const char* keys : {"\x04", "2\r", "\x04"}) {
    at = v.wait_for(prompt, at);
    v.send(keys);
  }
  ASSERT_TRUE(World::eventually([&] { return !answers(world).empty(); })) << v.text();
  EXPECT_EQ(answers(world)[0]["answers"], Json({{"First", "A"}, {"Second", "D"}, {"Third", "E"}}));
  at = v.wait_for("You said: ask", at);
  at = v.wait_for(PLACEHOLDER, at);
  v.send("/resume\r");
  at = v.wait_for("Resume session (1): ", at);
  v.send("\x04");
  at = v.wait_for(PLACEHOLDER, at);
  expect_still_answers_then_ends(v, at);
  EXPECT_EQ(world.agent_connects().size(), 1u) << v.text();
  EXPECT_EQ(queries(world), (std::vector<std::string>{"ask", "still here"})) << v.text();
}

INSTANTIATE_TEST_SUITE_P(ShellRecovery, PlainPromptCtrlD, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlainShell" : "LineEditorShell"; });

// A resumed thread whose replayed history ends in the middle of a line (and with no
// "resume_complete": the prompt opens after the quiet period): the prompt starts below that
// line instead of drawing over it.
TEST_F(ShellRecovery, PromptAfterAnUnfinishedReplayedLineKeepsIt) {
  fs::path history = world.root() / "history.json";
  write_file(history, Json::array({send(message("no line end"))}).dump());
  url = world.start_agent(Json::object(), {"--history", history.string()});
  PtyVornik v(world, args({"--thread-id", "T-OLD"}));
  v.wait_for("no line end", v.wait_for("reusing thread T-OLD"));
  Rows rows = v.wait_screen(idle_prompt_whole, "the prompt");
  int kept = find_row(rows, "no line end");
  EXPECT_TRUE(kept >= 0 && kept < find_row(rows, PLACEHOLDER)) << PtyVornik::show(rows);
}

// A fresh thread that the service never binds: the line-editor prompt comes back after the
// quiet period and the next line is answered.
TEST_F(ShellRecovery, PromptComesBackAfterANewThreadThatIsNeverBound) {
  url = world.start_agent(Json::object(), {"--no-metadata"});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/new\r");
  at = v.wait_for("started fresh session", at);
  v.wait_screen(idle_prompt_whole, "the prompt after /new");
  v.send("hello\r");
  at = v.wait_for("You said: hello", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(queries(world), std::vector<std::string>{"hello"});
}

// Both shells on a terminal, opening a thread whose history holds a question (given, or bound
// by the service unasked, at once or once the prompt is open, or replayed after a pause): the
// question is drawn as history and never put to the user; the first line typed is the query,
// answered live (typed during a replay, it goes out once the replay is over).
struct TerminalReplayCase {
  ReplayCase replay;
  bool line_editor;
};

void PrintTo(const TerminalReplayCase& c, std::ostream* os) {
  *os << c.replay.name << (c.line_editor ? "/LineEditor" : "/Plain");
}

class TerminalShellOpeningAThread : public ShellTest, public ::testing::WithParamInterface<TerminalReplayCase> {};

TEST_P(TerminalShellOpeningAThread, TakesTheReplayedQuestionAsHistory) {
  const TerminalReplayCase& c = GetParam();
  url = world.start_agent(Json::object(), world.replaying_agent(c.replay));
  std::map<std::string, std::string> env;
  if (!c.line_editor) env["VORNIK_DISABLE_PROMPT_SHELL"] = "1";
  PtyVornik v(world, args(c.replay.args), env);
  const std::string prompt = c.line_editor ? PLACEHOLDER : "> ";
  const bool held = !c.replay.args.empty();  // a run that asked for a thread
  std::size_t at = 0;
  // A run that asked for no thread opens its prompt at once: a late binding's history is drawn
  // above it.
  if (c.replay.bound_late) at = v.wait_for(prompt);
  at = v.wait_for("old answer", at);
  // The line editor draws its prompt again below the history; the plain prompt of a run that
  // asked for no thread may stand above it.
  if (held || c.line_editor) at = v.wait_for(prompt, at);
  v.send("next\r");
  at = v.wait_for("You said: next", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_TRUE(answers(world).empty()) << v.text();
  EXPECT_EQ(queries(world), std::vector<std::string>{"next"}) << v.text();
  EXPECT_EQ(v.text().find("Agent asked for input"), std::string::npos) << v.text();
  EXPECT_EQ(v.text().find("Your answer"), std::string::npos) << v.text();
}

std::vector<TerminalReplayCase> terminal_replay_cases() {
  std::vector<TerminalReplayCase> out;
  for (const ReplayCase& replay : REPLAY_CASES) {
    const std::string name = replay.name;
    if (name == "GivenThreadQuietPeriod" || name == "ThreadNotAskedForQuietPeriod") continue;
    for (bool line_editor : {true, false}) out.push_back({replay, line_editor});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(ShellRecovery, TerminalShellOpeningAThread, ::testing::ValuesIn(terminal_replay_cases()),
                         [](const auto& info) {
                           return std::string(info.param.replay.name) + (info.param.line_editor ? "LineEditor" : "Plain");
                         });

// A live question that arrives as the prompt opens (the agent asks it on its own right after
// the replay, or right after binding a new thread): the form shows at once and takes the keys,
// the prompt comes after it, and the next line goes out after the answer. Repeated: whether
// the prompt or the form comes first is a race.
class LiveQuestionAsThePromptOpens : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveQuestionAsThePromptOpens, IsShownAndTakesTheKeys) {
  const bool after_replay = GetParam();
  Json steps = Json::array({send(question("live-ask", "Live Q?", {"yes", "no"})),
                            {{"wait_answer", true}},
                            send(message("thanks for live answer")),
                            send({{"type", "complete"}})});
  const fs::path file = world.root() / "steps.json";
  if (after_replay) steps.insert(steps.begin(), send({{"type", "resume_complete"}}));
  write_file(file, steps.dump());
  url = world.start_agent(Json::object(), {after_replay ? "--history" : "--greeting", file.string()});
  // The answers and queries the agent received, in order (the terminate of a run ended may
  // still be logged later).
  const auto exchanged = [this] {
    std::vector<Json> out;
    for (auto& m : world.agent_received())
      if (m.value("type", "") != "terminate") out.push_back(m);
    return out;
  };
  for (int i = 0; i < 8; ++i) {
    const std::size_t earlier = exchanged().size();
    PtyVornik v(world, args(after_replay ? std::vector<std::string>{"--thread-id", "T-OLD"} : std::vector<std::string>{}));
    std::size_t at = v.wait_for("Agent asked for input", 0, 10s);
    ASSERT_NE(at, std::string::npos) << "run " << i;
    v.send("\r");  // the first option
    at = v.wait_for("thanks for live answer", at, 5s);
    ASSERT_NE(at, std::string::npos) << "run " << i << ": the answer did not reach the agent\n" << v.text();
    at = v.wait_for(PLACEHOLDER, at, 5s);
    v.send("after\r");
    at = v.wait_for("You said: after", at, 5s);
    v.send("\x04");
    EXPECT_EQ(v.wait_exit(), 0) << v.text();
    std::vector<Json> received = exchanged();
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_GE(received.size(), 2u) << "run " << i << "\n" << v.text();
    EXPECT_EQ(received[0]["answers"], Json({{"Live Q?", "yes"}})) << "run " << i;
    EXPECT_EQ(received[1].value("query", ""), "after") << "run " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(ShellRecovery, LiveQuestionAsThePromptOpens, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterTheReplay" : "AfterTheFirstBinding"; });

// A question that comes while a draft is being typed: the form takes the keys, and the draft
// comes back in the prompt afterwards. Sent at once after the answer, the draft goes out only
// once the agent's turn that asked is over, so its answer starts on a line of its own instead
// of running on from what the agent said after the answer.
TEST_F(ShellRecovery, LiveQuestionOverADraftGivesItBack) {
  const fs::path history = world.root() / "history.json";
  write_file(history, Json::array({send({{"type", "resume_complete"}}),
                                   {{"sleep", 1.0}},
                                   send(question("live-ask", "Live Q?", {"yes", "no"})),
                                   {{"wait_answer", true}},
                                   {{"sleep", 0.3}},
                                   send(message("thanks for live answer")),
                                   send({{"type", "complete"}})})
                          .dump());
  url = world.start_agent(Json::object(), {"--history", history.string()});
  PtyVornik v(world, args({"--thread-id", "T-OLD"}));
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("new question 3");
  at = v.wait_for("Agent asked for input", at);
  v.send("\x1b[B\r");  // the second option
  v.wait_screen([](const Rows& r) { return find_row(r, "> new question 3") >= 0; }, "the draft back in the prompt");
  v.send("\r");
  at = v.wait_for("You said: new question 3", at);
  Rows rows = v.wait_screen([](const Rows& r) { return find_row(r, PLACEHOLDER) > find_row(r, "You said"); },
                            "the prompt after the answer");
  EXPECT_EQ(count_rows(rows, "thanks for live answer"), 1) << PtyVornik::show(rows);
  EXPECT_EQ(rows[static_cast<std::size_t>(find_row(rows, "You said"))].find("thanks"), std::string::npos)
      << PtyVornik::show(rows);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  ASSERT_EQ(answers(world).size(), 1u) << v.text();
  EXPECT_EQ(answers(world)[0]["answers"], Json({{"Live Q?", "no"}}));
  EXPECT_EQ(queries(world), std::vector<std::string>{"new question 3"}) << v.text();
}

// Keys typed while the prompt waits for a replay are kept quietly for it, as during a turn:
// not echoed into the history, and a Ctrl+D typed then ends the shell once the prompt opens.
TEST_F(ShellRecovery, KeysTypedDuringAHeldReplayGoToThePrompt) {
  const fs::path history = world.root() / "history.json";
  write_file(history, Json::array({send(message("old answer\n")),
                                   {{"sleep", 2.0}},
                                   send({{"type", "complete"}}),
                                   send({{"type", "resume_complete"}})})
                          .dump());
  url = world.start_agent(Json::object(), {"--history", history.string()});
  {
    PtyVornik v(world, args({"--thread-id", "T-OLD"}));
    std::size_t at = v.wait_for("old answer");
    v.send("early words");
    std::this_thread::sleep_for(500ms);
    Rows rows = v.screen();
    EXPECT_EQ(count_rows(rows, "early words"), 0) << PtyVornik::show(rows);
    rows = v.wait_screen([](const Rows& r) { return find_row(r, "> early words") >= 0; }, "the keys in the prompt");
    EXPECT_EQ(count_rows(rows, "early words"), 1) << PtyVornik::show(rows);
    v.send("\r");
    at = v.wait_for("You said: early words", at);
    v.send("\x04");
    EXPECT_EQ(v.wait_exit(), 0) << v.text();
    EXPECT_EQ(queries(world), std::vector<std::string>{"early words"}) << v.text();
  }
  {
    PtyVornik v(world, args({"--thread-id", "T-OLD"}));
    v.wait_for("old answer");
    v.send("\x04");
    EXPECT_EQ(v.wait_exit(10s), 0) << v.text();
    EXPECT_EQ(queries(world), std::vector<std::string>{"early words"}) << v.text();
  }
}

// Output that does not come through the shell's own printing (a warning on standard error, the
// --debug frame lines on standard output) arrives while the prompt waits: it goes above the
// prompt, which stays whole.
struct BypassCase {
  std::string name;
  std::vector<std::string> args;
  Json later;         // what the agent sends after the turn, while the prompt waits
  std::string shown;  // the start of the row that output must have, above the prompt
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class OutputAboveThePrompt : public ShellTest, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(OutputAboveThePrompt, KeepsThePromptWhole) {
  const BypassCase& c = GetParam();
  // The saved sessions cannot be written (their folder would be inside a plain file): every
  // thread binding warns on standard error.
  write_file(world.root() / "plain-file", "");
  url = world.start_agent({{"late", answered_then({send(c.later)})}});
  PtyVornik v(world, args(c.args), {{"VORNIK_MEMLOG", (world.root() / "plain-file" / "sessions.json").string()}});
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("late\r");
  at = v.wait_for("You said: late", at);
  v.wait_for(c.shown, at);
  Rows rows = v.wait_screen(
      [&](const Rows& r) {
        // The newest such row sits above the prompt, at the start of its own row.
        int shown_at = -1;
        for (int i = 0; i < static_cast<int>(r.size()); ++i)
          if (r[static_cast<std::size_t>(i)].rfind(c.shown, 0) == 0) shown_at = i;
        return idle_prompt_whole(r) && shown_at >= 0 && shown_at < find_row(r, PLACEHOLDER);
      },
      "\"" + c.shown + "\" above a whole prompt");
  // Nothing was written over the prompt's row at any time: every row it left is a line entered.
  for (const auto& row : rows)
    if (row.rfind("> ", 0) == 0) {
      EXPECT_TRUE(row == "> late" || row == std::string("> ") + PLACEHOLDER) << PtyVornik::show(rows);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShellRecovery, OutputAboveThePrompt,
    ::testing::Values(BypassCase{"StoreWarning",
                                 {},
                                 {{"type", "metadata"}, {"thread_id", "t-other"}, {"is_new", true}},
                                 "vornik: warning: the saved sessions were not updated"},
                      BypassCase{"DebugLines",
                                 {"--debug"},
                                 message("late news"),
                                 "[DEBUG][RECV] {\"type\": \"agent_message\", \"content\": \"late news\"}"}),
    [](const auto& info) { return info.param.name; });

// The store meets a file it cannot use on the worker that first reads it, while the prompt is
// being drawn and keys are typed: the warning reaches the screen whole and once, above the
// prompt, and the typed keys stay in the prompt.
TEST_F(ShellRecovery, StoreWarningFromItsWorkerLandsWholeAboveThePrompt) {
  url = world.start_agent();
  PtyVornik v(world, args(), {{"VORNIK_MEMLOG", "/dev/null"}});
  v.send("typed early");
  const std::string warning =
      "vornik: warning: saved sessions file '/dev/null' is a character device, not a regular file: sessions are "
      "not saved";
  v.wait_for(warning);
  v.wait_screen(
      [&](const Rows& r) {
        const int shown = find_row(r, warning);
        const int input = find_row(r, "> typed early");
        const int bar = find_row(r, TOOLBAR_START);
        return count_rows(r, "vornik: warning") == 1 && shown >= 0 && r[static_cast<std::size_t>(shown)] == warning &&
               input > shown && bar > input && bar == last_row_with_text(r);
      },
      "the whole warning above the prompt holding the typed keys");
  v.send("\r");
  v.wait_for("You said: typed early");
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(10s), 0) << v.text();
}

// A resize while the prompt waits draws it again at the new width: one copy, toolbar whole.
TEST_F(ShellRecovery, ResizeDrawsThePromptAgain) {
  url = world.start_agent();
  PtyVornik v(world, args());
  v.wait_for(TOOLBAR_END, v.wait_for(PLACEHOLDER));
  v.wait_screen(idle_prompt_whole, "the prompt");
  // Narrower than the toolbar: the prompt is drawn again (the toolbar cut to the width).
  std::size_t written = v.raw().size();
  v.resize(60, 30);
  ASSERT_TRUE(World::eventually([&] { return v.raw().size() > written; })) << "no redraw after the resize";
  v.wait_screen(
      [](const Rows& r) {
        return count_rows(r, PLACEHOLDER) == 1 && find_row(r, TOOLBAR_START) == last_row_with_text(r) &&
               find_row(r, TOOLBAR_START) > find_row(r, PLACEHOLDER);
      },
      "one prompt at 60 columns");
  // Wide again: the toolbar shows whole.
  v.resize(100, 30);
  v.wait_screen(idle_prompt_whole, "the whole prompt at 100 columns");
  v.send("still here\r");
  std::size_t at = v.wait_for("You said: still here");
  v.wait_for(PLACEHOLDER, at);
  v.wait_screen(idle_prompt_whole, "the prompt after the answer");
}

// Near the bottom of the screen, opening and closing the completion menu leaves the screen as
// it was: the toolbar stays on the last row, nothing scrolls away, no blank rows are left.
TEST_F(ShellRecovery, CompletionMenuNearTheBottomLeavesTheScreenAsItWas) {
  std::string many;
  for (int i = 1; i <= 60; ++i) many += "line " + std::to_string(i) + "\n";
  url = world.start_agent({{"many", Json::array({send(message(many)), send({{"type", "complete"}})})}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("many\r");
  at = v.wait_for("line 60", at);
  v.wait_for(PLACEHOLDER, at);
  Rows before = v.wait_screen(
      [](const Rows& r) {
        return idle_prompt_whole(r) && find_row(r, TOOLBAR_START) == static_cast<int>(r.size()) - 1;
      },
      "the prompt at the bottom");
  v.send("/");
  v.wait_screen([](const Rows& r) { return find_row(r, "/attachments") >= 0; }, "the menu");
  v.send("\x7f");
  v.wait_screen([&](const Rows& r) { return r == before; },
                "the screen as before the menu:\n" + PtyVornik::show(before));
}

// Agent output that arrives while the prompt waits, without a line end: the prompt starts on
// the row below it, and the next turn's output follows the entered line without a blank row.
TEST_F(ShellRecovery, LateOutputLeavesNoBlankRowBeforeTheNextAnswer) {
  url = world.start_agent({{"late", answered_then({send(message("late news"))})}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("late\r");
  at = v.wait_for("late news", v.wait_for("You said: late", at));
  v.wait_screen(
      [](const Rows& r) { return idle_prompt_whole(r) && find_row(r, "late news") + 1 == find_row(r, PLACEHOLDER); },
      "the prompt right below the late line");
  v.send("again\r");
  at = v.wait_for("You said: again", at);
  v.wait_for(PLACEHOLDER, at);
  Rows rows = v.wait_screen(idle_prompt_whole, "the next prompt");
  const int late = find_row(rows, "late news");
  ASSERT_GE(late, 0) << PtyVornik::show(rows);
  EXPECT_EQ(rows[static_cast<std::size_t>(late) + 1], "> again") << PtyVornik::show(rows);
  EXPECT_EQ(rows[static_cast<std::size_t>(late) + 2], "You said: again") << PtyVornik::show(rows);
  EXPECT_EQ(rows[static_cast<std::size_t>(late) + 3], std::string("> ") + PLACEHOLDER) << PtyVornik::show(rows);
}

// Keys typed while the agent answers are not echoed into the answer; they wait in the next
// prompt's line, and Enter sends them.
TEST_F(ShellRecovery, KeysTypedDuringATurnGoToTheNextPrompt) {
  url = world.start_agent({{"slow", Json::array({send(message("slow start")),
                                                 {{"sleep", 1.5}},
                                                 send(message("slow end")),
                                                 send({{"type", "complete"}})})}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("slow\r");
  at = v.wait_for("slow start", at);
  v.send("typed ahead");
  at = v.wait_for("slow end", at);
  Rows rows =
      v.wait_screen([](const Rows& r) { return find_row(r, "> typed ahead") >= 0; }, "the typed keys in the prompt");
  // Only the prompt shows them; the answer reads as sent.
  EXPECT_EQ(count_rows(rows, "typed ahead"), 1) << PtyVornik::show(rows);
  const int answer = find_row(rows, "slow start");
  ASSERT_GE(answer, 0) << PtyVornik::show(rows);
  EXPECT_EQ(rows[static_cast<std::size_t>(answer)].find("typed"), std::string::npos) << PtyVornik::show(rows);
  v.send("\r");
  at = v.wait_for("You said: typed ahead", at);
  v.wait_for(PLACEHOLDER, at);
  EXPECT_EQ(queries(world), (std::vector<std::string>{"slow", "typed ahead"})) << v.text();
}

// The editing keys end to end: Tab completes the only match and one Enter runs it, Up recalls
// the previous line, Ctrl+U deletes what is before the cursor.
TEST_F(ShellRecovery, LineEditorKeys) {
  url = world.start_agent();
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("/he\t");
  v.wait_screen([](const Rows& r) { return find_row(r, "> /help") >= 0 && find_row(r, "show available commands") < 0; },
                "/help completed");
  v.send("\r");
  at = v.wait_for("/quit also exits; any other line is sent to the agent.", at);
  at = v.wait_for(PLACEHOLDER, at);
  if (HasFailure()) return;  // the rest would only wait out its limits
  v.send("hello\r");
  at = v.wait_for("You said: hello", at);
  at = v.wait_for(PLACEHOLDER, at);
  v.send("\x1b[A");  // Up
  v.wait_screen(
      [](const Rows& r) {
        return find_row(r, PLACEHOLDER) < 0 && find_row(r, "> hello", true) > find_row(r, "You said: hello");
      },
      "the previous line recalled");
  v.send("\r");
  at = v.wait_for("You said: hello", at);
  at = v.wait_for(PLACEHOLDER, at);
  v.send("junk");
  v.wait_screen([](const Rows& r) { return find_row(r, "> junk") >= 0; }, "the typed text");
  v.send("\x15");  // Ctrl+U
  v.wait_screen([](const Rows& r) { return find_row(r, "> junk") < 0 && find_row(r, PLACEHOLDER) >= 0; },
                "the line emptied");
  v.send("clean\r");
  at = v.wait_for("You said: clean", at);
  v.wait_for(PLACEHOLDER, at);
  EXPECT_EQ(queries(world), (std::vector<std::string>{"hello", "hello", "clean"})) << v.text();
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// The agent closes the shell's connection for an expired token: one refresh, one new connection.
// The queries still carry the start-up token and the agent may repeat it: the debug lines mask
// it as the drawn answer does.
TEST(ShellTokenRefresh, DebugLinesMaskTheStartUpTokenAfterARefresh) {
  World world;
  world.start_login({{"userinfo", {{"tokens", {{"access-1", "alice"}, {"access-2", "alice"}}}}},
                     {"refresh", {{"accept", {"refresh-1"}}}}});
  world.save_login("access-1", "refresh-1");
  const std::string url = world.start_agent(
      {{"lose", {{{"close", 4001}, {"reason", "unauthorized"}}}},
       {"tell", {send(message("you sent access-1\n")), send({{"type", "complete"}})}}});
  PtyVornik v(world, {"--url", url, "--debug"});
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("lose it\r");
  ASSERT_TRUE(World::eventually([&] { return world.agent_connects().size() == 2; })) << v.text();
  EXPECT_EQ(world.agent_connects()[1]["params"]["userToken"], "access-2");
  at = v.wait_for(PLACEHOLDER, at + 1);
  v.send("tell me\r");
  at = v.wait_for("you sent ***", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_EQ(world.agent_received_of_type("query").at(1)["config"].value("user_token", ""), "access-1");
  EXPECT_NE(v.text().find("[DEBUG][RECV] {\"type\": \"agent_message\""), std::string::npos) << v.text();
  for (const char* secret : {"access-1", "access-2", "refresh-1", "refresh-2"})
    EXPECT_EQ(v.raw().find(secret), std::string::npos) << secret << " in:\n" << v.text();
}

}  // namespace
}  // namespace e2e
