// Answering an agent's questions: inline form, plain prompts, or automatic answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "driver/ports.hpp"
#include "platform/terminal_caps.hpp"
#include "renderer/renderer.hpp"
#include "shell/ask_navigator.hpp"

namespace vornik::terminal {
class Terminal;
}

namespace vornik::pilotdeck {

// One-line prompt: the prompt markup and an optional default answer; the entry read (the
// default for an empty entry). Throws EndOfInputError at end of input.
using AskLinePrompt = std::function<std::string(std::string_view prompt_markup, std::optional<std::string> default_answer)>;

// How questions reach the user; every member has a working default.
struct AskUi {
  AskLinePrompt line_prompt;  // empty: the console facility's prompt on standard input and output
  // The terminal of the inline form; empty or null: no form.
  std::function<terminal::Terminal*()> terminal;
  // Whether the form may be used (see should_use_line_editor_ask_ui).
  bool form_allowed = false;
};

// The renderer's request in the form the question navigator reads.
LocalAskPromptRequest to_local_ask_request(const renderer::AskPromptRequest& request);

// The form needs an interactive run with output, a terminal on both ends with ANSI and
// Unicode, a console with colour, and a line editor.
bool should_use_line_editor_ask_ui(const console::Console& console, const TerminalCaps& caps, bool non_interactive,
                                   bool suppress_output);

// Plain prompts (or automatic answers in a non-interactive run); one answer per question.
AskAnswers prompt_and_answer_with_basic_input(console::Console& console, const LocalAskPromptRequest& request,
                                              const AskAnswerOptions& options, const AskLinePrompt& line_prompt);

// The answers: the form when allowed (plain prompts after it when it was left with Ctrl+C),
// else plain prompts.
boost::asio::awaitable<AskAnswers> collect_answers(console::Console& console, const LocalAskPromptRequest& request,
                                                   const AskAnswerOptions& options, const AskUi& ui);

}  // namespace vornik::pilotdeck
