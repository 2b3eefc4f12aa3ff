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
#include "shell/stdin_lines.hpp"

namespace vornik::terminal {
class Terminal;
}

namespace vornik::pilotdeck {

using AskLinePrompt = LinePrompt;

// How questions reach the user.
struct AskUi {
  AskLinePrompt line_prompt;  // empty: no one to ask, every question gets its default
  // The terminal of the inline form; empty or null: no form.
  std::function<terminal::Terminal*()> terminal;
  // Whether the form may be used (see should_use_line_editor_ask_ui).
  bool form_allowed = false;
  // How the request's texts are drawn (required).
  ShownText shown;
};

// The form needs an interactive run with output, a terminal on both ends with ANSI and
// Unicode, a console with colour, and a line editor.
bool should_use_line_editor_ask_ui(const console::Console& console, const TerminalCaps& caps, bool non_interactive,
                                   bool suppress_output);

// Plain prompts (or automatic answers in a non-interactive run); one answer per question.
// Only a real end of input gives the default answers; Ctrl+C at a prompt gives nothing, and
// then no answer is sent.
boost::asio::awaitable<std::optional<AskAnswers>> prompt_and_answer_with_basic_input(
    console::Console& console, const renderer::AskPromptRequest& request, const AskAnswerOptions& options,
    AskLinePrompt line_prompt, ShownText shown);

// The answers: the form when allowed (plain prompts after it when it was left with Ctrl+C),
// else plain prompts; nothing when a plain prompt was left with Ctrl+C.
boost::asio::awaitable<std::optional<AskAnswers>> collect_answers(console::Console& console,
                                                                  const renderer::AskPromptRequest& request,
                                                                  const AskAnswerOptions& options, const AskUi& ui);

}  // namespace vornik::pilotdeck
