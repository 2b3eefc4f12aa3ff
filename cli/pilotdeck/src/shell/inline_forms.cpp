/*
 * Builds the two inline forms the shell draws through the terminal layer: the agent's question
 * form and the saved-session picker. Each form pairs a navigator that holds its state with a
 * shared result slot. The render callback draws from the navigator, and the key callback moves it
 * and fills the slot before answering finish. run_ask_form and run_session_picker_form create both
 * objects, await Terminal::run_form and return the slot only when the form finished, so a cancel
 * yields nothing.
 */
#include "shell/inline_forms.hpp"

#include "terminal/terminal.hpp"
#include "terminal/text.hpp"

namespace vornik::pilotdeck {

using terminal::Color;
using terminal::FormReply;
using terminal::Key;
using terminal::KeyCode;
using terminal::Style;

terminal::StyleSheet build_ask_style() {
  return terminal::StyleSheet{
      {"ask-title", Style{.bold = true, .fg = Color::bright_cyan}},
      {"ask-hint", Style{.fg = Color::bright_black}},
      {"ask-question", Style{.bold = true}},
      {"ask-tab", Style{.fg = Color::bright_black}},
      {"ask-tab-current", Style{.bold = true, .fg = Color::bright_cyan}},
      {"ask-option", Style{}},
      {"ask-option-selected", Style{.bold = true, .fg = Color::bright_green}},
      {"ask-custom-label", Style{.bold = true, .fg = Color::bright_magenta}},
      {"ask-custom-text", Style{}},
      {"ask-custom-cursor", Style{.bold = true, .fg = Color::bright_cyan}},
  };
}

bool is_typed_text(const Key& key) {
  // Only text and paste keys qualify, and an empty or non-printable payload is rejected.
  if (key.code != KeyCode::text && key.code != KeyCode::paste) return false;
  return !key.text.empty() && terminal::is_printable(key.text);
}

terminal::FormSpec make_ask_form(std::shared_ptr<AskPromptNavigator> nav,
                                 std::shared_ptr<std::optional<AskAnswers>> result) {
  terminal::FormSpec form;
  form.title = "Agent asked for input";
  form.style = build_ask_style();
  // Unlike the picker, the final drawing of this form is left on screen after it ends.
  form.erase_when_done = false;
  // Scrolling keeps the selected option and the text cursor visible.
  form.keep_in_view = {"ask-option-selected", "ask-custom-cursor"};
  // With many questions the tabs would fill the screen; the question itself stays readable.
  form.pinned = {{"ask-tab-current", 2}, {"ask-question", 3}};
  form.render = [nav] { return nav->render_fragments(); };
  // Both callbacks share `nav` and `result` with run_ask_form, so the answers written here are
  // still there after run_form returns.
  form.on_key = [nav, result](const Key& key) {
    switch (key.code) {
      case KeyCode::left: nav->move_question(-1); return FormReply::redraw;
      case KeyCode::right: nav->move_question(1); return FormReply::redraw;
      case KeyCode::up: nav->move_option(-1); return FormReply::redraw;
      case KeyCode::down: nav->move_option(1); return FormReply::redraw;
      case KeyCode::tab: nav->toggle_custom_mode(); return FormReply::redraw;
      case KeyCode::shift_tab:
      // Shift+Tab and Escape only leave custom mode; Ctrl+C is the one key that cancels the form.
      case KeyCode::escape: nav->cancel_custom_mode(); return FormReply::redraw;
      case KeyCode::backspace: nav->backspace_custom_text(); return FormReply::redraw;
      case KeyCode::enter:
        // accept_current yields answers only when they are complete; otherwise the form stays open
        // and redraws.
        if (auto answers = nav->accept_current()) {
          *result = std::move(answers);
          return FormReply::finish;
        }
        return FormReply::redraw;
      case KeyCode::ctrl_c: return FormReply::cancel;
      default:
        // Outside custom mode typed keys are ignored; Tab is the way into it.
        if (!nav->custom_mode) return FormReply::ignore;
        if (key.code == KeyCode::paste) {
          // As at the prompt: a paste of several lines is one answer with blanks for breaks.
          std::string text = terminal::paste_as_line(key.text);
          if (text.empty()) return FormReply::ignore;
          nav->append_custom_text(text);
          return FormReply::redraw;
        }
        // A single typed key is appended only when it is printable, so any other key without its
        // own case is ignored.
        if (!is_typed_text(key)) return FormReply::ignore;
        nav->append_custom_text(key.text);
        return FormReply::redraw;
    }
  };
  return form;
}

terminal::FormSpec make_session_picker_form(std::shared_ptr<SessionPickerNavigator> nav,
                                            std::shared_ptr<std::optional<std::string>> result) {
  terminal::FormSpec form;
  form.title = "Resume";
  form.style = build_ask_style();
  // The picker is erased when it ends, whether it finished or was cancelled.
  form.erase_when_done = true;
  form.keep_in_view = {"ask-option-selected", "ask-custom-cursor"};
  form.render = [nav] { return nav->render_fragments(); };
  form.on_key = [nav, result](const Key& key) {
    switch (key.code) {
      case KeyCode::up: nav->move(-1); return FormReply::redraw;
      case KeyCode::down: nav->move(1); return FormReply::redraw;
      case KeyCode::backspace: nav->backspace_filter(); return FormReply::redraw;
      // current_thread_id may be empty when the filter leaves no row; the form still finishes, and
      // the caller gets nothing.
      case KeyCode::enter: *result = nav->current_thread_id(); return FormReply::finish;
      // Here Escape cancels the whole picker, unlike the question form, where it only leaves
      // custom mode.
      case KeyCode::escape:
      case KeyCode::ctrl_c: return FormReply::cancel;
      default:
        // Every printable key extends the filter, since the picker has no separate edit mode.
        if (!is_typed_text(key)) return FormReply::ignore;
        nav->append_filter(key.text);
        return FormReply::redraw;
    }
  };
  return form;
}

boost::asio::awaitable<std::optional<AskAnswers>> run_ask_form(terminal::Terminal& terminal,
                                                               const renderer::AskPromptRequest& request,
                                                               std::string default_freeform_answer,
                                                               ShownText shown) {
  auto nav = std::make_shared<AskPromptNavigator>(request, std::move(default_freeform_answer), shown);
  auto result = std::make_shared<std::optional<AskAnswers>>();
  auto form = make_ask_form(nav, result);  // named: see offload() on g++ 12 temporaries
  bool finished = co_await terminal.run_form(std::move(form));
  // A cancel returns nothing; a finish returns whatever on_key stored.
  if (!finished) co_return std::nullopt;
  co_return *result;
}

boost::asio::awaitable<std::optional<std::string>> run_session_picker_form(
    terminal::Terminal& terminal, const std::vector<LocalSavedSessionRecord>& sessions, ShownText shown) {
  auto nav = std::make_shared<SessionPickerNavigator>(sessions, shown);
  // With no saved sessions the form is never drawn, and the picker returns nothing at once.
  if (nav->entries.empty()) co_return std::nullopt;
  auto result = std::make_shared<std::optional<std::string>>();
  auto form = make_session_picker_form(nav, result);
  bool finished = co_await terminal.run_form(std::move(form));
  if (!finished) co_return std::nullopt;
  co_return *result;
}

}  // namespace vornik::pilotdeck
