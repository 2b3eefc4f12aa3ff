// The shell on a real terminal at its edges: pastes into forms, the plain prompt's layout,
// long lines, forms taller than the screen.
#include <algorithm>
#include <chrono>
#include <thread>

#include "shell_pty_support.hpp"

namespace e2e {
namespace {

using Rows = std::vector<std::string>;

Json free_form_question(const std::string& text) {
  return {{"type", "ask_message"}, {"message_id", "m-1"}, {"questions", {{{"question", text}, {"options", Json::array()}}}}};
}

// "Pick one" between Alpha and Beta.
Json pick_one() {
  return {{"type", "ask_message"},
          {"message_id", "m-1"},
          {"questions", {{{"question", "Pick one"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}}}}};
}

// A turn that sends `ask`, waits for its answer, echoes the query and completes.
Json asks(const Json& ask) {
  return {{{"send", ask}}, {{"wait_answer", true}}, {{"echo", true}}, {{"send", {{"type", "complete"}}}}};
}

using ShellTerminal = ShellTest;

// A terminal whose TERM is "dumb" (an editor's shell buffer) gets no escape sequence at all, as
// with NO_COLOR: plain output, the plain shell, a question at plain prompts, the saved sessions
// as a numbered list, and a one-shot query.
TEST_F(ShellTerminal, DumbTerminalGetsNoEscapeSequences) {
  Json ask = pick_one();
  url = world.start_agent({{"ask", asks(ask)}});
  write_file(world.home() / ".vornik" / "sessions.json",
             Json::array({{{"thread_id", "T-OLDER"}, {"created_at", "2026-01-01T00:00:00+00:00"}, {"endpoint", url},
                           {"user_id", "user-1"}, {"updated_at", "2026-01-02T00:00:00+00:00"}}})
                 .dump());
  auto shown = [](const std::string& raw) {
    std::string out;
    for (char c : raw) out += c == '\x1b' ? std::string("<ESC>") : std::string(1, c);
    return out;
  };
  {
    PtyVornik v(world, args(), {{"TERM", "dumb"}});
    std::size_t at = v.wait_for("> ", v.wait_for(PLACEHOLDER));
    v.send("ask\r");
    at = v.wait_for("Your answer (1): ", at);
    v.send("2\r");
    at = v.wait_for("You said: ask", at);
    at = v.wait_for("> ", v.wait_for(PLACEHOLDER, at));
    v.send("/resume\r");
    at = v.wait_for("Resume session (1): ", at);
    v.send("\x03");
    at = v.wait_for("> ", v.wait_for(PLACEHOLDER, at));
    v.send("\x04");
    EXPECT_EQ(v.wait_exit(), 0) << v.text();
    EXPECT_EQ(world.agent_received_of_type("ask_message").at(0)["answers"], Json({{"Pick one", "Beta"}}));
    EXPECT_EQ(v.raw().find('\x1b'), std::string::npos) << shown(v.raw());
  }
  PtyVornik once(world, args({"--query", "hello"}), {{"TERM", "dumb"}});
  once.wait_for("You said: hello");
  EXPECT_EQ(once.wait_exit(), 0) << once.text();
  EXPECT_EQ(once.raw().find('\x1b'), std::string::npos) << shown(once.raw());
}

// An agent that puts the run's token into a question, an option or the message id never gets
// it drawn, on any road a question takes (the form, plain prompts, automatic answers with their
// notes, a host reading plain output), while the answer goes back under the question and message
// id as sent and with the option as sent. The label hides the token behind a control character:
// it is masked after the cleaning that would join it again.
TEST_F(ShellTerminal, TheTokenInAQuestionIsNeverDrawnAndTheAnswerKeepsTheTextsAsSent) {
  const std::string token = TOKEN;
  const std::string question = "Keep " + token + "?";
  const std::string label = "use " + token.substr(0, 8) + "\x07" + token.substr(8);
  const std::string why = "Why " + token + "?";
  const std::string message_id = "m-" + token;
  Json pick = {{"question", question}, {"options", Json::array({Json{{"label", label}}, Json{{"label", "Alpha"}}})}};
  Json free = {{"question", why}, {"options", Json::array()}};
  Json ask = {{"type", "ask_message"}, {"message_id", message_id}, {"questions", Json::array({pick, free})}};
  url = world.start_agent({{"ask", asks(ask)}});
  struct Road {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    bool interactive;        // a person answers: "use ***" chosen, "ok" typed
    const char* drawn;       // what the road shows of the option ("" when it shows nothing)
  };
  const Road roads[] = {
      {"form", {}, {}, true, "use ***"},
      {"plain prompts", {}, {{"TERM", "dumb"}}, true, "1. use ***"},
      {"automatic answers", {"--query", "ask"}, {}, false, "auto-selected Keep ***?: use ***"},
      {"plain output", {"--query", "ask", "--plain-output"}, {}, false, ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::size_t answered = world.agent_received_of_type("ask_message").size();
    PtyVornik v(world, args(road.extra), road.env);
    std::size_t at = 0;
    if (road.interactive) {
      at = v.wait_for(PLACEHOLDER);
      v.send("ask\r");
      at = v.wait_for(road.drawn, at);
      v.wait_for("m-***", 0);
      if (road.env.count("TERM")) at = v.wait_for("Your answer (1): ", at);
      v.send("\r");  // the first option
      at = v.wait_for("Why ***?", at);
      v.send("ok\r");
      at = v.wait_for("You said: ask", at);
      v.send("\x04");
    } else if (*road.drawn) {
      at = v.wait_for(road.drawn);
      v.wait_for("auto-filled Why ***?", 0);
      v.wait_for("id=m-***", 0);
    }
    EXPECT_EQ(v.wait_exit(), 0) << v.text();
    EXPECT_EQ(v.raw().find(token), std::string::npos) << v.raw();
    EXPECT_EQ(v.text().find(token), std::string::npos) << v.text();
    if (!World::eventually([&] { return world.agent_received_of_type("ask_message").size() > answered; })) {
      ADD_FAILURE() << "no answer sent:\n" << v.text();
      continue;
    }
    const Json sent = world.agent_received_of_type("ask_message").at(answered);
    EXPECT_EQ(sent["message_id"], message_id);
    EXPECT_EQ(sent["answers"], Json({{question, label}, {why, road.interactive ? "ok" : "later"}}));
  }
}

// A paste of several lines into a free-form answer is one answer, its line breaks blanks.
TEST_F(ShellTerminal, PasteOfSeveralLinesIsOneFreeFormAnswer) {
  url = world.start_agent({{"ask", asks(free_form_question("When?"))}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask\r");
  at = v.wait_for("Agent asked for input", at);
  v.send("\x1b[200~line one\r\nline two\x1b[201~");
  v.wait_for("line one line two", at);
  v.send("\r");
  ASSERT_TRUE(World::eventually([&] { return !world.agent_received_of_type("ask_message").empty(); })) << v.text();
  EXPECT_EQ(world.agent_received_of_type("ask_message")[0]["answers"], Json({{"When?", "line one line two"}}));
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// Keys typed while an answer streams are not a question's: the form that opens meanwhile takes
// only keys pressed after it is drawn, and what was typed before goes to the next prompt.
TEST_F(ShellTerminal, KeysTypedDuringATurnDoNotAnswerItsQuestion) {
  Json pick = {{"type", "ask_message"},
               {"message_id", "m-2"},
               {"questions", {{{"question", "Pick one"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}}}}};
  auto later = [](const Json& ask) {
    Json steps = Json::array({Json{{"send", {{"type", "agent_message"}, {"content", "working\n"}}}}, Json{{"sleep", 1.5}}});
    for (const Json& step : asks(ask)) steps.push_back(step);
    return steps;
  };
  url = world.start_agent({{"ask free", later(free_form_question("When?"))}, {"ask pick", later(pick)}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask free\r");
  at = v.wait_for("working", at);
  v.send("typed ahead\r");
  at = v.wait_for("When?", at);
  v.send("real\r");
  ASSERT_TRUE(World::eventually([&] { return !world.agent_received_of_type("ask_message").empty(); })) << v.text();
  EXPECT_EQ(world.agent_received_of_type("ask_message")[0]["answers"], Json({{"When?", "real"}}));
  at = v.wait_for("You said: ask free", at);
  at = v.wait_for("You said: typed ahead", at);  // the next prompt got the line typed early

  // A stray Enter during the turn confirms nothing the user has not seen.
  at = v.wait_for(PLACEHOLDER, at);
  v.send("ask pick\r");
  at = v.wait_for("working", at);
  v.send("\r");
  at = v.wait_for("Beta", at);
  v.send("\x1b[B");
  v.send("\r");
  ASSERT_TRUE(World::eventually([&] { return world.agent_received_of_type("ask_message").size() == 2; })) << v.text();
  EXPECT_EQ(world.agent_received_of_type("ask_message")[1]["answers"], Json({{"Pick one", "Beta"}}));
  v.wait_for("You said: ask pick", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// Escape pressed while an answer streams, a pause, then a line: the next query is the line as
// typed, not Alt+D and the rest of it.
TEST_F(ShellTerminal, EscapeAndAPauseDuringATurnKeepTheLineTypedAfter) {
  Json slow = Json::array({Json{{"send", {{"type", "agent_message"}, {"content", "working\n"}}}}, Json{{"sleep", 3.0}},
                           Json{{"echo", true}}, Json{{"send", {{"type", "complete"}}}}});
  url = world.start_agent({{"slow", slow}});
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("slow\r");
  at = v.wait_for("working", at);
  v.send("\x1b");
  // A person's pause, many times the escape timer's.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  v.send("do this\r");
  at = v.wait_for("You said: slow", at);
  ASSERT_TRUE(World::eventually([&] { return world.agent_received_of_type("query").size() == 2; })) << v.text();
  EXPECT_EQ(world.agent_received_of_type("query")[1]["query"], "do this");
  v.wait_for("You said: do this", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// A paste of several lines at the prompt is sent as pasted: its line breaks and tabs kept.
TEST_F(ShellTerminal, PasteAtThePromptKeepsItsLines) {
  url = world.start_agent();
  PtyVornik v(world, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("\x1b[200~line one\r\nline two\r\n\tindented three\x1b[201~");
  v.wait_screen(
      [](const Rows& rows) {
        auto row = std::find(rows.begin(), rows.end(), "> line one");
        return row != rows.end() && rows.end() - row > 2 && row[1] == "line two" && row[2] == "    indented three";
      },
      "the pasted lines as rows of the input");
  v.send("\r");
  ASSERT_TRUE(World::eventually([&] { return !world.agent_received_of_type("query").empty(); })) << v.text();
  EXPECT_EQ(world.agent_received_of_type("query")[0]["query"], "line one\nline two\n\tindented three");
  v.wait_for("You said: line one", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// A question whose connection drops while its form is open is withdrawn: the form closes, the
// user is told, nothing is sent, and the reconnect goes on to the next query.
TEST_F(ShellTerminal, QuestionOpenWhenTheConnectionDropsIsWithdrawn) {
  url = world.start_agent({{"ask", {{{"send", free_form_question("When?")}}, {{"sleep", 1.0}}, {{"drop", true}}}}});
  PtyVornik v(world, ReconnectPause{0.2}, args());
  std::size_t at = v.wait_for(PLACEHOLDER);
  v.send("ask\r");
  at = v.wait_for("When?", at);
  at = v.wait_for("The agent's question was withdrawn: the connection was lost.", at);
  at = v.wait_for(PLACEHOLDER, at);
  ASSERT_TRUE(World::eventually([&] { return world.agent_connects().size() == 2; })) << v.text();
  v.send("after the drop\r");
  v.wait_for("You said: after the drop", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
  EXPECT_TRUE(world.agent_received_of_type("ask_message").empty());
  EXPECT_EQ(v.text().find("Operation canceled"), std::string::npos) << v.text();
  EXPECT_EQ(v.text().find("failed to answer"), std::string::npos) << v.text();
}

// The plain shell on a terminal keeps its prompt's layout after a question was answered in a
// form: the placeholder, a blank line, then "> " with the cursor behind it.
TEST_F(ShellTerminal, PlainPromptKeepsItsLayoutAfterAQuestion) {
  Json ask = pick_one();
  url = world.start_agent({{"ask", asks(ask)}});
  PtyVornik v(world, args(), {{"VORNIK_DISABLE_PROMPT_SHELL", "1"}});
  std::size_t at = v.wait_for("> ", v.wait_for(PLACEHOLDER));
  v.send("ask\r");
  at = v.wait_for("Beta", at);
  v.send("\r");
  at = v.wait_for("You said: ask", at);
  for (const char* line : {"one", "two"}) {
    at = v.wait_for(PLACEHOLDER, at);
    v.wait_screen(
        [](const Rows& rows) {
          std::size_t last = rows.size();
          while (last > 0 && rows[last - 1].empty()) --last;
          return last >= 3 && rows[last - 1] == ">" && rows[last - 2].empty() && rows[last - 3] == PLACEHOLDER;
        },
        "the plain prompt under its placeholder");
    v.send(std::string(line) + "\r");
    at = v.wait_for(std::string("You said: ") + line, at);
  }
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// On a 30x10 screen the idle prompt keeps its input line and its toolbar in view (the menu's
// reserved rows shrink to what is left), the lines above it stay, and the menu still opens.
TEST_F(ShellTerminal, IdlePromptOnASmallScreenShowsInputAndToolbar) {
  url = world.start_agent();
  PtyVornik v(world, args(), {}, 30, 10);
  std::size_t at = v.wait_for("> Ask");
  auto last_row = [](const Rows& r) {
    std::size_t last = r.size();
    while (last > 0 && r[last - 1].empty()) --last;
    return last > 0 ? r[last - 1] : std::string();
  };
  auto shown = [](const Rows& r, const std::string& start) {
    return std::any_of(r.begin(), r.end(), [&](const std::string& row) { return row.rfind(start, 0) == 0; });
  };
  v.wait_screen([&](const Rows& r) { return shown(r, "> Ask") && last_row(r).rfind("language", 0) == 0; },
                "the input line and the toolbar");
  v.send("hi\r");
  at = v.wait_for("You said: hi", at);
  v.wait_screen(
      [&](const Rows& r) { return shown(r, "You said: hi") && shown(r, "> Ask") && last_row(r).rfind("language", 0) == 0; },
      "the answer above the prompt and the toolbar");
  v.send("/");
  v.wait_screen([&](const Rows& r) { return shown(r, " /help") && last_row(r).rfind("language", 0) == 0; },
                "the menu between the input line and the toolbar");
  v.send("\x7f\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

bool any_row_has(const Rows& rows, const std::string& text) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

// A form's frame shows its top border, then its bottom border below it.
bool whole_frame(const Rows& rows, const std::string& top_start = "┌─") {
  const auto top = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(top_start, 0) == 0; });
  const auto bottom = std::find_if(top, rows.end(), [](const std::string& r) { return r.rfind("└─", 0) == 0; });
  return top != rows.end() && bottom != rows.end();
}

// A custom answer taller than the screen: the window follows the cursor, so the end of what
// is typed stays in view as typing goes on, and the answer sent is the whole text.
TEST_F(ShellTerminal, LongCustomAnswerKeepsTheCursorInView) {
  Json ask = pick_one();
  url = world.start_agent({{"ask", asks(ask)}});
  PtyVornik v(world, args(), {}, 30, 10);
  std::size_t at = v.wait_for("> Ask");
  v.send("ask\r");
  v.wait_for("Alpha", at);
  v.send("\t");
  // The answer's rows as one text: what lies between the frame's borders, joined.
  auto answer_shown = [](const Rows& rows) {
    std::string out;
    for (const auto& row : rows)
      if (row.rfind("│ ", 0) == 0 && row.size() >= 8) out += row.substr(4, row.rfind(" │") - 4);
    return out;
  };
  std::string typed;
  for (int i = 0; i < 23; ++i) {
    std::string piece = "  word" + std::to_string(100 + i);
    typed += piece;
    v.send(piece);
    const std::string last = "word" + std::to_string(100 + i) + "▌";
    v.wait_screen([&](const Rows& r) { return answer_shown(r).find(last) != std::string::npos; }, "the cursor after " + last);
  }
  Rows rows = v.screen();
  EXPECT_TRUE(any_row_has(rows, "↑ more above")) << PtyVornik::show(rows);
  EXPECT_FALSE(any_row_has(rows, "↓ more below")) << PtyVornik::show(rows);
  v.send("\r");
  ASSERT_TRUE(World::eventually([&] { return !world.agent_received_of_type("ask_message").empty(); })) << v.text();
  typed.erase(0, typed.find_first_not_of(' '));
  EXPECT_EQ(world.agent_received_of_type("ask_message")[0]["answers"], Json({{"Pick one", typed}}));
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// Backspace into a joined emoji takes one code point, leaving a dangling joiner in the answer;
// the block cursor still shows in its own cell after it and the frame's right border stays in
// its column, at 80 columns and at 30.
TEST_F(ShellTerminal, CursorStaysVisibleAfterADanglingJoiner) {
  Json ask = pick_one();
  url = world.start_agent({{"ask", asks(ask)}});
  for (int columns : {80, 30}) {
    SCOPED_TRACE(columns);
    PtyVornik v(world, args(), {}, columns, columns == 80 ? 24 : 10);
    std::size_t at = v.wait_for("> Ask");
    v.send("ask\r");
    v.wait_for("Alpha", at);
    v.send("\t");
    v.send("答案👍🏽👨‍👩‍👧‍👦ok");
    for (int i = 0; i < 3; ++i) v.send("\x7f");
    Rows rows = v.wait_screen([](const Rows& r) { return any_row_has(r, "👨‍👩‍👧▌"); }, "the cursor after the cut emoji");
    for (const auto& row : rows) {
      if (row.rfind("│", 0) == 0) {
        EXPECT_EQ(vornik::terminal::display_width(row), columns - 1) << row;
      }
    }
    v.send("\r");
    ASSERT_TRUE(World::eventually([&] { return world.agent_received_of_type("ask_message").size() == (columns == 80 ? 1u : 2u); }))
        << v.text();
    EXPECT_EQ(world.agent_received_of_type("ask_message").back()["answers"], Json({{"Pick one", "答案👍🏽👨‍👩‍👧‍"}}));
    v.send("\x04");
    EXPECT_EQ(v.wait_exit(), 0) << v.text();
  }
}

// A terminal that draws an emoji with a skin tone wider than it is counted (one cell, or two
// as tmux does) still shows one frame as the selection moves: no row wraps onto another.
TEST_F(ShellTerminal, RowDrawnWiderThanCountedKeepsOneFrame) {
  Json ask = {{"type", "ask_message"},
              {"message_id", "m-1"},
              {"questions",
               {{{"question", "Like it?"}, {"options", {{{"label", "👍🏽 yes"}}, {{"label", "👎🏽 no"}}, {{"label", "maybe"}}}}}}}};
  url = world.start_agent({{"ask", asks(ask)}});
  for (int extra : {1, 2}) {
    SCOPED_TRACE(extra);
    PtyVornik v(world, args(), {}, 40, 24);
    v.draw_wider("👍🏽", extra);
    v.draw_wider("👎🏽", extra);
    std::size_t at = v.wait_for("> Ask");
    v.send("ask\r");
    v.wait_for("maybe", at);
    for (const char* option : {"no", "maybe", "yes", "no"}) {
      v.send("\x1b[B");
      v.wait_screen(
          [&](const Rows& r) {
            return std::any_of(r.begin(), r.end(), [&](const std::string& row) {
              return row.find("◉") != std::string::npos && row.find(option) != std::string::npos;
            });
          },
          std::string("the selected ") + option);
    }
    Rows rows = v.screen();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("┌", 0) == 0; }), 1)
        << PtyVornik::show(rows);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find("Like it?") != std::string::npos; }), 1)
        << PtyVornik::show(rows);
    v.send("\r");
    v.wait_for("You said: ask", at);
    v.send("\x04");
    EXPECT_EQ(v.wait_exit(), 0) << v.text();
  }
}

// Tall forms keep their question and the highlighted row, tabs take a few rows, a sign shows
// only where something is hidden, and the frame is whole whichever way the selection went.
struct QuestionInViewCase {
  std::string name;
  int columns;
  int rows;
  int questions;
  std::string question;
  std::string keys;  // arrows pressed in the form
  int selected;      // the option highlighted afterwards
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

std::string downs(int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) keys += "\x1b[B";
  return keys;
}

void PrintTo(const QuestionInViewCase& c, std::ostream* os) { *os << c.name; }

class TallFormQuestion : public ShellTest, public ::testing::WithParamInterface<QuestionInViewCase> {};

TEST_P(TallFormQuestion, StaysInViewWithTheHighlightedRow) {
  const QuestionInViewCase& c = GetParam();
  Json questions = Json::array();
  for (int q = 1; q <= c.questions; ++q) {
    Json options = Json::array();
    for (int i = 1; i <= 25; ++i) options.push_back({{"label", "option " + std::to_string(i)}});
    questions.push_back({{"question", q == 1 ? c.question : "Question " + std::to_string(q)}, {"options", options}});
  }
  Json ask = {{"type", "ask_message"}, {"message_id", "m-1"}, {"questions", questions}};
  url = world.start_agent({{"ask", asks(ask)}});
  PtyVornik v(world, args(), {}, c.columns, c.rows);
  std::size_t at = v.wait_for("> Ask");
  v.send("ask\r");
  v.wait_for("option 1", at);
  for (std::size_t i = 0; i < c.keys.size(); i += 3) v.send(c.keys.substr(i, 3));
  const std::string selected = "❯ ◉ option " + std::to_string(c.selected) + " ";
  Rows rows = v.wait_screen([&](const Rows& r) { return any_row_has(r, selected); }, selected);
  for (const auto& want : c.shown) EXPECT_TRUE(any_row_has(rows, want)) << want << "\n" << PtyVornik::show(rows);
  for (const auto& gone : c.hidden) EXPECT_FALSE(any_row_has(rows, gone)) << gone << "\n" << PtyVornik::show(rows);
  EXPECT_TRUE(whole_frame(rows, "┌─ Agent asked")) << PtyVornik::show(rows);
  if (c.questions > 1) return;  // answering them all is not the point; the run is stopped
  v.send("\r");
  v.wait_for("You said: ask", at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

INSTANTIATE_TEST_SUITE_P(
    ShellTerminal, TallFormQuestion,
    ::testing::Values(
        QuestionInViewCase{"LastOptionAt30x10", 30, 10, 1, "Pick one", downs(24), 25, {"Pick one", "● Q1"}, {}},
        QuestionInViewCase{"LongQuestionAt30x10",
                           30,
                           10,
                           1,
                           "Which of these many options would you like to pick for the rest of the run today and tomorrow",
                           downs(12),
                           13,
                           {"Which of these", "…", "↑ more above", "↓ more below"},
                           {"tomorrow"}},
        QuestionInViewCase{"TwoThousandQuestionsAt80x24", 80, 24, 2000, "Pick one", downs(3), 4,
                           {"Pick one", "● Q1 ", "option 1", "option 10"}, {"Q100 "}},
        QuestionInViewCase{"UpWrapsToTheLastAt80x24", 80, 24, 1, "Pick one", "\x1b[A", 25,
                           {"Pick one", "Tab to type a custom answer"}, {"↓ more below"}},
        QuestionInViewCase{"UpWrapsToTheLastAt30x10", 30, 10, 1, "Pick one", "\x1b[A", 25, {"Pick one"}, {}},
        QuestionInViewCase{"DownWrapsToTheFirstAt30x10", 30, 10, 1, "Pick one", "\x1b[A" + downs(2), 2, {"Pick one"},
                           {"option 25"}}),
    [](const auto& info) { return info.param.name; });

// Forms taller than the screen: the highlighted row (and the line typed into) stay in view as
// the selection moves, with signs where more rows lie; Enter takes only what was shown.
struct TallFormCase {
  std::string name;
  int columns;
  int rows;
  bool picker;  // the saved-session picker, else a question with many options
};

void PrintTo(const TallFormCase& c, std::ostream* os) { *os << c.name; }

class TallForm : public ShellTest, public ::testing::WithParamInterface<TallFormCase> {};

TEST_P(TallForm, KeepsTheHighlightedRowInView) {
  const TallFormCase& c = GetParam();
  Json options = Json::array();
  for (int i = 1; i <= 25; ++i) options.push_back({{"label", "option " + std::to_string(i)}});
  Json ask = {{"type", "ask_message"}, {"message_id", "m-1"}, {"questions", {{{"question", "Pick one"}, {"options", options}}}}};
  url = world.start_agent({{"ask", asks(ask)}});
  Json sessions = Json::array();
  for (int i = 0; i < 200; ++i) {
    char id[16], updated[40];
    std::snprintf(id, sizeof id, "t-%03d", i);
    std::snprintf(updated, sizeof updated, "2026-01-01T%02d:%02d:00+00:00", (200 - i) / 60, (200 - i) % 60);
    sessions.push_back({{"thread_id", id}, {"created_at", "2026-01-01T00:00:00+00:00"}, {"endpoint", url},
                        {"user_id", "user-1"}, {"updated_at", updated}});
  }
  write_file(world.home() / ".vornik" / "sessions.json", sessions.dump(2));
  PtyVornik v(world, args(), {}, c.columns, c.rows);
  std::size_t at = v.wait_for("> Ask");
  std::string wanted = c.picker ? "t-017" : "option 25";  // the 18th row
  const std::string marker = c.picker ? "▶" : "❯";
  v.send(c.picker ? "/resume\r" : "ask\r");
  v.wait_for(c.picker ? "Search:" : "option 1", at);
  // The run's own thread may head the picker's list ("just now"), one row above the saved ones.
  if (c.picker) {
    Rows opened = v.screen();
    if (std::any_of(opened.begin(), opened.end(), [](const std::string& row) { return row.find("just now") != std::string::npos; }))
      wanted = "t-016";
  }
  const int downs = c.picker ? 17 : 24;
  for (int i = 0; i < downs; ++i) v.send("\x1b[B");
  Rows rows = v.wait_screen(
      [&](const Rows& r) {
        bool highlighted = std::any_of(r.begin(), r.end(), [&](const std::string& row) {
          return row.find(marker) != std::string::npos && row.find(wanted) != std::string::npos;
        });
        bool more = std::any_of(r.begin(), r.end(), [](const std::string& row) { return row.find("↑ more") != std::string::npos; });
        bool search = !c.picker || std::any_of(r.begin(), r.end(), [](const std::string& row) { return row.find("Search:") != std::string::npos; });
        return highlighted && more && search;
      },
      "the highlighted " + wanted);
  EXPECT_TRUE(whole_frame(rows)) << PtyVornik::show(rows);
  at = v.text().size();
  v.send("\r");
  if (c.picker) {
    EXPECT_TRUE(World::eventually([&] { return last_connect_thread() == wanted; })) << v.text();
    v.wait_for("> Ask", at);
  } else {
    ASSERT_TRUE(World::eventually([&] { return !world.agent_received_of_type("ask_message").empty(); })) << v.text();
    EXPECT_EQ(world.agent_received_of_type("ask_message")[0]["answers"], Json({{"Pick one", "option 25"}}));
  }
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

INSTANTIATE_TEST_SUITE_P(ShellTerminal, TallForm,
                         ::testing::Values(TallFormCase{"QuestionAt80x24", 80, 24, false},
                                           TallFormCase{"QuestionAt30x10", 30, 10, false},
                                           TallFormCase{"PickerAt80x24", 80, 24, true},
                                           TallFormCase{"PickerAt30x10", 30, 10, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
