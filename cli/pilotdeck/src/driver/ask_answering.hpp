// Answering an agent's questions: inline form, plain prompts, or automatic answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "renderer/renderer.hpp"
#include "shell/ask_navigator.hpp"

namespace vornik::terminal {
class Terminal;
}
namespace vornik::wirelet {
class AgentWsV3Client;
}

namespace vornik::pilotdeck {

struct AskAnswerOptions {
  bool non_interactive = false;
  std::string default_freeform_answer = "稍后提供";
  // Print no header or automatic-answer notes, and never open the form.
  bool suppress_output = false;
};

// One-line prompt: the prompt markup and an optional default answer; the entry read (the
// default for an empty entry). Throws EndOfInputError at end of input.
using AskLinePrompt = std::function<std::string(std::string_view prompt_markup, std::optional<std::string> default_answer)>;

// How questions reach the user; every member has a working default.
struct AskUi {
  AskLinePrompt line_prompt;  // empty: the console facility's prompt on standard input and output
  // The terminal of the inline form; empty or null: no form.
  std::function<terminal::Terminal*()> terminal;
  // Whether the form may be used; empty: should_use_line_editor_ask_ui.
  std::function<bool(const console::Console&, bool non_interactive, bool suppress_output)> use_form;
};

// The renderer's request in the form the question navigator reads.
LocalAskPromptRequest to_local_ask_request(const renderer::AskPromptRequest& request);

// The form needs an interactive run with output, a terminal on both ends with ANSI and
// Unicode, a console with colour, and a line editor.
bool should_use_line_editor_ask_ui(const console::Console& console, bool non_interactive, bool suppress_output);

// Plain prompts (or automatic answers in a non-interactive run); one answer per question.
AskAnswers prompt_and_answer_with_basic_input(console::Console& console, const LocalAskPromptRequest& request,
                                              const AskAnswerOptions& options, const AskLinePrompt& line_prompt);

// The answers: the form when allowed (nothing when left with Ctrl+C), else plain prompts.
boost::asio::awaitable<AskAnswers> collect_answers(console::Console& console, const LocalAskPromptRequest& request,
                                                   const AskAnswerOptions& options, const AskUi& ui);

// Collects the answers and sends them as one "ask_message" answer; failures (no connection,
// a send error, a failing prompt other than end of input) pass on and nothing is sent.
boost::asio::awaitable<void> prompt_and_answer(console::Console& console, const renderer::AskPromptRequest& request,
                                               wirelet::AgentWsV3Client& client, const AskAnswerOptions& options,
                                               const AskUi& ui = {});

}  // namespace vornik::pilotdeck
