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

// A turn that sends `ask`, waits for its answer, echoes the query and completes.
Json asks(const Json& ask) {
  return {{{"send", ask}}, {{"wait_answer", true}}, {{"echo", true}}, {{"send", {{"type", "complete"}}}}};
}

using ShellTerminal = ShellTest;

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

// The plain shell on a terminal keeps its prompt's layout after a question was answered in a
// form: the placeholder, a blank line, then "> " with the cursor behind it.
TEST_F(ShellTerminal, PlainPromptKeepsItsLayoutAfterAQuestion) {
  Json ask = {{"type", "ask_message"},
              {"message_id", "m-1"},
              {"questions", {{{"question", "Pick one"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}}}}};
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

}  // namespace
}  // namespace e2e
