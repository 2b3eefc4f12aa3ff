// Answers to agent questions: automatic answers, plain prompts and the choice of the form.
#include <deque>

#include "../driver/driver_test_support.hpp"
#include "shell/ask_answering.hpp"
#include "shell/inline_forms.hpp"
#include "cleaned_text.hpp"

namespace vornik::pilotdeck {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::cleaned;

// The request as the renderer reads it from an ask message.
renderer::AskPromptRequest ask_request(Json message_id, Json questions) {
  // Builds the request with parse_ask_request, so every test here goes through the renderer's own
  // reading of the raw message.
  return renderer::parse_ask_request({{"message_id", std::move(message_id)}, {"questions", std::move(questions)}});
}

// The shared fixture has a choice question "Pick" with options Alpha and Beta, and a free-form
// question "Why?". Most expectations are answer objects keyed by these two texts.
renderer::AskPromptRequest two_questions() {
  return ask_request("m-7", Json::array({{{"question", "Pick"}, {"options", {{{"label", "Alpha"}}, {{"label", "Beta"}}}}},
                                         {{"question", "Why?"}}}));
}

// Answers the prompts from a script; nothing left means end of input.
struct ScriptedPrompt {
  // Both members are shared_ptrs, so the lambda returned by fn() keeps the script and the record
  // alive. The test still sees what it pushed and what was prompted after the prompt has been
  // moved into the code under test.
  std::shared_ptr<std::deque<std::string>> entries = std::make_shared<std::deque<std::string>>();
  std::shared_ptr<std::vector<std::string>> prompts = std::make_shared<std::vector<std::string>>();

  // "^C" is Ctrl+C at that prompt.
  AskLinePrompt fn() const {
    // The lambda captures copies of the pointers rather than this, so it stays valid even if the
    // ScriptedPrompt is gone or copied.
    auto e = entries;
    auto p = prompts;
    return [e, p](std::string prompt, std::optional<std::string> def) -> boost::asio::awaitable<std::string> {
      // Records each prompt with its default in brackets, such as "Your answer [1]".
      // PlainPromptEntries compares against exactly these strings.
      p->push_back(prompt + (def ? " [" + *def + "]" : ""));
      // An exhausted script stands for end of input, which the code under test answers with
      // defaults, unlike the "^C" entry below.
      if (e->empty()) throw console::EndOfInputError();
      std::string next = e->front();
      e->pop_front();
      if (next == "^C") throw PromptInterrupted();
      // An empty entry takes the default when there is one: "" at "Your answer [1]" yields "1".
      // Free-form prompts have no default, so "" stays "".
      co_return next.empty() && def ? *def : next;
    };
  }
};

// Runs prompt_and_answer_with_basic_input to the end on a fresh io_context. nullopt means no
// answer is sent. shown defaults to the cleaned text with no secret masking.
std::optional<Json> answer(console::Console& console, const renderer::AskPromptRequest& request,
                           const AskAnswerOptions& options, AskLinePrompt prompt, ShownText shown = cleaned) {
  boost::asio::io_context io;
  return testing::run_to_end(
      io, prompt_and_answer_with_basic_input(console, request, options, std::move(prompt), std::move(shown)));
}

// A non-interactive run picks the first option and fills free-form questions with
// default_freeform_answer. It never prompts, and it logs one line per answer.
TEST(AskAnswers, NonInteractiveRunAnswersAutomatically) {
  testing::RecordingConsole out;
  ScriptedPrompt prompt;
  AskAnswerOptions options;
  options.non_interactive = true;
  options.default_freeform_answer = "later";
  std::optional<Json> answers = answer(*out.console, two_questions(), options, prompt.fn());
  EXPECT_EQ(answers, Json({{"Pick", "Alpha"}, {"Why?", "later"}}));
  EXPECT_TRUE(prompt.prompts->empty());
  EXPECT_EQ(*out.text, "Agent asked for input id=m-7\nauto-selected Pick: Alpha\nauto-filled Why?: later\n");

  testing::RecordingConsole quiet;
  // Only suppress_output changes between the two runs, so the answers must match the first run
  // while nothing at all is printed.
  options.suppress_output = true;
  answers = answer(*quiet.console, two_questions(), options, prompt.fn());
  EXPECT_EQ(answers, Json({{"Pick", "Alpha"}, {"Why?", "later"}}));
  EXPECT_EQ(*quiet.text, "");
}

TEST(AskAnswers, PlainPromptEntries) {
  struct Case {
    std::vector<std::string> entries;  // fewer than two: end of input
    Json answers;
  };
  // Choices are numbered from 1: "2" gives Beta. "3" and "0" are outside 1..2 and are sent as
  // typed text. A choice entry is trimmed (" gamma " gives "gamma") but a free-form one is not.
  // Whitespace alone takes the first option. End of input gives Alpha and "fallback". A typed
  // empty free-form answer stays "".
  const Case cases[] = {
      {{"2", "because"}, {{"Pick", "Beta"}, {"Why?", "because"}}},
      {{"3", ""}, {{"Pick", "3"}, {"Why?", ""}}},
      {{" gamma ", "  spaced  "}, {{"Pick", "gamma"}, {"Why?", "  spaced  "}}},
      {{"   "}, {{"Pick", "Alpha"}, {"Why?", "fallback"}}},
      {{}, {{"Pick", "Alpha"}, {"Why?", "fallback"}}},
      {{"0", "x"}, {{"Pick", "0"}, {"Why?", "x"}}},
  };
  for (const auto& c : cases) {
    testing::RecordingConsole out;
    ScriptedPrompt prompt;
    // An empty entries list makes the very first prompt hit end of input. The prompts check below
    // still expects both prompts, so end of input at one question does not stop the next from
    // being asked.
    for (const auto& e : c.entries) prompt.entries->push_back(e);
    AskAnswerOptions options;
    options.default_freeform_answer = "fallback";
    std::optional<Json> answers = answer(*out.console, two_questions(), options, prompt.fn());
    EXPECT_EQ(answers, c.answers) << ::testing::PrintToString(c.entries);
    // Only the choice prompt offers a default ("1"). The free-form prompt shows the bare question
    // text.
    EXPECT_EQ(*prompt.prompts, (std::vector<std::string>{"Your answer [1]", "Why?"}));
    // The options are printed under the question, numbered from 1 and indented by two spaces.
    EXPECT_NE(out.text->find("\nPick\n  1. Alpha\n  2. Beta\n"), std::string::npos) << *out.text;
  }
}

// Only a real end of input gives the default answer; Ctrl+C at a plain prompt answers nothing.
TEST(AskAnswers, CtrlCAtAPlainPromptSendsNoAnswer) {
  // Ctrl+C at the first prompt, or at the second after a valid choice, both give nullopt: an
  // answer already given is dropped too.
  for (const std::vector<std::string>& entries : {std::vector<std::string>{"^C"}, {"2", "^C"}}) {
    testing::RecordingConsole out;
    ScriptedPrompt prompt;
    for (const auto& e : entries) prompt.entries->push_back(e);
    AskAnswerOptions options;
    EXPECT_EQ(answer(*out.console, two_questions(), options, prompt.fn()), std::nullopt);
  }
}

// Bracketed text from the server is passed through literally both in the answer keys and values
// and in the printed lines.
TEST(AskAnswers, ServerTextIsNeverReadAsMarkup) {
  testing::RecordingConsole out;
  renderer::AskPromptRequest request =
      ask_request("[red]x", Json::array({{{"question", "[bold]Q"}, {"options", {{{"label", "[/]A"}}}}}}));
  AskAnswerOptions options;
  options.non_interactive = true;
  // An empty AskLinePrompt is enough here because the non-interactive path never calls it.
  std::optional<Json> answers = answer(*out.console, request, options, {});
  EXPECT_EQ(answers, Json({{"[bold]Q", "[/]A"}}));
  EXPECT_EQ(*out.text, "Agent asked for input id=[red]x\nauto-selected [bold]Q: [/]A\n");
}

// Options or labels that are false, 0 or 0.0 are dropped, while a non-zero number such as 7
// becomes its text "7". A false or 0 question text reads as "". With only falsy options, the
// question is answered like a free-form one, with "later".
TEST(AskAnswers, FalseOrZeroLabelsAreSkippedAndSuchQuestionTextsReadAsEmpty) {
  struct Case {
    const char* name;
    Json question;
    Json expected;  // the answers sent
  };
  const Case cases[] = {
      {"false option", {{"question", "Q"}, {"options", {false, "ok"}}}, {{"Q", "ok"}}},
      {"zero option", {{"question", "Q"}, {"options", {0, "ok"}}}, {{"Q", "ok"}}},
      {"zero float option", {{"question", "Q"}, {"options", {0.0, "ok"}}}, {{"Q", "ok"}}},
      {"false label", {{"question", "Q"}, {"options", {{{"label", false}}, {{"label", "ok"}}}}}, {{"Q", "ok"}}},
      {"zero label", {{"question", "Q"}, {"options", {{{"label", 0}}, {{"label", "ok"}}}}}, {{"Q", "ok"}}},
      {"numeric label", {{"question", "Q"}, {"options", {{{"label", 7}}}}}, {{"Q", "7"}}},
      {"false question", {{"question", false}, {"options", {"ok"}}}, {{"", "ok"}}},
      {"zero question", {{"question", 0}, {"options", {"ok"}}}, {{"", "ok"}}},
      {"only falsy options", {{"question", "Q"}, {"options", {false, 0, nullptr}}}, {{"Q", "later"}}},
  };
  for (const Case& c : cases) {
    testing::RecordingConsole out;
    AskAnswerOptions options;
    options.non_interactive = true;
    options.default_freeform_answer = "later";
    // The message here also carries a type field, and parse_ask_request reads it like the bare
    // messages built by ask_request.
    const Json msg = {{"type", "ask_message"}, {"message_id", "m"}, {"questions", Json::array({c.question})}};
    std::optional<Json> answers =
        answer(*out.console, renderer::parse_ask_request(msg), options, {});
    EXPECT_EQ(answers, c.expected) << c.name;
  }
}

// The agent matches answers by the question text it sent: every road keys them by that text as
// received (and sends a chosen option as received), while the screen shows them cleaned, then
// with the run's secrets masked.
TEST(AskAnswers, AnswersAreKeyedByTheQuestionTextAsReceived) {
  struct Case {
    const char* name;
    std::string question;
    std::string label;  // empty: a free-form question
    std::string shown;  // the question as the screen shows it
  };
  // Each shown value is the question after cleaning: "\r\n" becomes "\n", escape and C1 control
  // characters are dropped, and the run's secret becomes "***". In the option "use
  // SECRET-\x07tok-42", the bell sits inside the secret; the tok-42 checks below require the label
  // to be masked all the same.
  const Case cases[] = {
      {"line break with carriage return", "Deploy to which env?\r\nChoose one.", "prod", "Deploy to which env?\nChoose one."},
      {"trailing escape", "Reason?\x1b", "", "Reason?"},
      {"escape sequence and C1 control", "Pick \x1b[31mred\xc2\x9b", "ok\x1b", "Pick [31mred"},
      {"the run's token, behind a control character in the option", "Keep SECRET-tok-42?", "use SECRET-\x07tok-42",
       "Keep ***?"},
      {"the run's token in a free-form question", "Why SECRET-tok-42?", "", "Why ***?"},
  };
  testing::RecordingConsole screen;
  // One renderer, given the secret, supplies shown for all three paths, so the form, the plain
  // prompts and the automatic answers all mask through the same function.
  renderer::StreamRenderer drawing(renderer::StreamRendererOptions{.console = screen.console});
  drawing.set_secrets({"SECRET-tok-42"});
  const ShownText shown = [&drawing](std::string_view text) { return drawing.shown(text); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json question = {{"question", c.question}};
    if (!c.label.empty()) question["options"] = Json::array({{{"label", c.label}}});
    // The message id "m\r1" must appear cleaned as "m1" in the form title and in the automatic log
    // line.
    const renderer::AskPromptRequest request = ask_request("m\r1", Json::array({question}));
    // Answers keep the raw question and label as received; only the screen uses the cleaned and
    // masked form. The typed answer is "typed" for the form and plain paths, and "later" for the
    // automatic path.
    const Json want = {{c.question, c.label.empty() ? std::string("typed") : c.label}};
    const Json want_auto = {{c.question, c.label.empty() ? std::string("later") : c.label}};

    auto nav = std::make_shared<AskPromptNavigator>(request, "later", shown);
    auto result = std::make_shared<std::optional<AskAnswers>>();
    // The form path draws before any key, then answers. A free-form question starts in custom
    // mode, so the paste becomes its answer. A choice question starts on its only option, so Enter
    // alone answers it.
    auto form = make_ask_form(nav, result);
    std::string drawn;
    for (const auto& f : nav->render_fragments()) drawn += f.text;
    if (c.label.empty()) form.on_key(terminal::Key{terminal::KeyCode::paste, "typed"});
    // With a single question, one Enter answers everything and finishes the form.
    ASSERT_EQ(form.on_key(terminal::Key{terminal::KeyCode::enter, {}}), terminal::FormReply::finish);
    EXPECT_EQ(*result, want) << "form";
    EXPECT_NE(drawn.find("Need input · m1\n"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\n" + c.shown + "\n"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find('\x1b'), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("tok-42"), std::string::npos) << drawn;

    testing::RecordingConsole plain;
    ScriptedPrompt prompt;
    // The plain-prompt path answers with "1" to choose the only option, or "typed" for free form.
    // The free-form prompt itself must be the cleaned and masked question.
    prompt.entries->push_back(c.label.empty() ? "typed" : "1");
    EXPECT_EQ(answer(*plain.console, request, AskAnswerOptions{}, prompt.fn(), shown), want) << "plain prompts";
    EXPECT_EQ(plain.text->find('\x1b'), std::string::npos) << *plain.text;
    EXPECT_EQ(plain.text->find("tok-42"), std::string::npos) << *plain.text;
    EXPECT_EQ(plain.text->find('\r'), std::string::npos) << *plain.text;
    if (c.label.empty())
      EXPECT_EQ(*prompt.prompts, std::vector<std::string>{c.shown});
    else
      EXPECT_NE(plain.text->find("\n" + c.shown + "\n  1. "), std::string::npos) << *plain.text;

    testing::RecordingConsole automatic;
    AskAnswerOptions options;
    options.non_interactive = true;
    options.default_freeform_answer = "later";
    EXPECT_EQ(answer(*automatic.console, request, options, {}, shown), want_auto) << "non-interactive";
    EXPECT_EQ(automatic.text->find('\x1b'), std::string::npos) << *automatic.text;
    EXPECT_EQ(automatic.text->find("tok-42"), std::string::npos) << *automatic.text;
    // rfind at position 0 checks that the automatic output starts with the log line carrying the
    // cleaned id.
    EXPECT_EQ(automatic.text->rfind("Agent asked for input id=m1\nauto-", 0), 0u) << *automatic.text;
  }
}

// The form is allowed, but the terminal accessor returns nullptr. collect_answers must ask for the
// terminal and then fall back to line_prompt, where "2" picks Beta.
TEST(AskAnswers, FormWithoutATerminalFallsBackToPlainPrompts) {
  boost::asio::io_context io;
  testing::RecordingConsole out;
  ScriptedPrompt prompt;
  prompt.entries->push_back("2");
  prompt.entries->push_back("ok");
  bool asked = false;
  AskUi ui;
  ui.line_prompt = prompt.fn();
  ui.shown = cleaned;
  ui.form_allowed = true;
  ui.terminal = [&asked] {
    asked = true;
    return static_cast<terminal::Terminal*>(nullptr);
  };
  AskAnswerOptions options;
  std::optional<Json> answers = testing::run_to_end(io, collect_answers(*out.console, two_questions(), options, ui));
  EXPECT_TRUE(asked);
  EXPECT_EQ(answers, Json({{"Pick", "Beta"}, {"Why?", "ok"}}));
}

TEST(AskAnswers, FormIsNeverUsedWithoutAnInteractiveColourTerminal) {
  // Starts from a terminal with every capability, then removes one condition at a time, each of
  // which must rule out the line-editor form.
  TerminalCaps tty;
  tty.stdin_tty = tty.stdout_tty = tty.ansi = tty.unicode = tty.line_editor = true;
  auto colour = std::make_shared<console::Console>(console::ConsoleOptions{.force_terminal = true, .no_color = false},
                                                   [](std::string_view) {});
  // Only the colour console with both bool arguments false allows the form; setting either
  // argument to true rules it out.
  EXPECT_TRUE(should_use_line_editor_ask_ui(*colour, tty, false, false));
  EXPECT_FALSE(should_use_line_editor_ask_ui(*colour, tty, true, false));
  EXPECT_FALSE(should_use_line_editor_ask_ui(*colour, tty, false, true));
  testing::RecordingConsole plain;  // no colour
  EXPECT_FALSE(should_use_line_editor_ask_ui(*plain.console, tty, false, false));
  TerminalCaps piped = tty;
  piped.stdin_tty = false;
  EXPECT_FALSE(should_use_line_editor_ask_ui(*colour, piped, false, false));
  TerminalCaps no_editor = tty;
  no_editor.line_editor = false;
  EXPECT_FALSE(should_use_line_editor_ask_ui(*colour, no_editor, false, false));
}

// A request built directly rather than parsed converts the same way: the empty label "" is
// dropped, and a question with no options has no labels.
TEST(AskAnswers, RendererRequestConverts) {
  renderer::AskPromptRequest request;
  request.message_id = "m";
  request.questions = {{"Q1", {{"A"}, {""}}}, {"Q2", {}}};
  AskPromptNavigator navigator(request, "later", cleaned);
  EXPECT_EQ(navigator.message_id, "m");
  const AskPromptQuestionState& q1 = navigator.questions.at(0);
  EXPECT_EQ(q1.question_text, "Q1");
  EXPECT_EQ(q1.labels, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(navigator.questions.at(1).labels.empty());
}

}  // namespace
}  // namespace vornik::pilotdeck
