// The question form and the saved-session picker on top of the terminal layer's form API.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/ask_navigator.hpp"
#include "shell/session_picker_navigator.hpp"
#include "terminal/form.hpp"

namespace vornik::terminal {
class Terminal;
}

namespace vornik::pilotdeck {

// Looks of the "ask-" style classes, shared by both forms.
terminal::StyleSheet build_ask_style();

// Key handler text test of both forms: not empty, all printable, not a line break or tab.
bool is_typed_text(const terminal::Key& key);

// Form "Agent asked for input" over `navigator`; Enter on the last unanswered question stores
// the answers in `result` and finishes. The last drawing stays on screen.
terminal::FormSpec make_ask_form(std::shared_ptr<AskPromptNavigator> navigator,
                                 std::shared_ptr<std::optional<AskAnswers>> result);

// Form "Resume" over `navigator`; Enter stores the selected thread id (if any row passes) in
// `result`. Erased when done.
terminal::FormSpec make_session_picker_form(std::shared_ptr<SessionPickerNavigator> navigator,
                                            std::shared_ptr<std::optional<std::string>> result);

// Runs the question form; the answers, or nothing when it was left with Ctrl+C.
boost::asio::awaitable<std::optional<AskAnswers>> run_ask_form(terminal::Terminal& terminal,
                                                               const renderer::AskPromptRequest& request,
                                                               std::string default_freeform_answer,
                                                               ShownText shown);
// Runs the picker; the chosen thread id, or nothing (Escape, Ctrl+C, no row passing, no rows at all).
boost::asio::awaitable<std::optional<std::string>> run_session_picker_form(
    terminal::Terminal& terminal, const std::vector<LocalSavedSessionRecord>& sessions, ShownText shown);

}  // namespace vornik::pilotdeck
