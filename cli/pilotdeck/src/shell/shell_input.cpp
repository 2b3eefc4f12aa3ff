#include "shell/shell_input.hpp"

#include "platform/console_io.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

ShellInput::ShellInput(Setup setup) : setup_(std::move(setup)) {
  if (setup_.line_editor) line_editor_ = terminal() != nullptr;
}

ShellInput::~ShellInput() = default;

std::shared_ptr<terminal::Terminal> ShellInput::terminal() {
  if (terminal_tried_) return terminal_;
  terminal_tried_ = true;
  if (setup_.open_terminal) terminal_ = terminal::Terminal::open(setup_.executor, setup_.output);
  return terminal_;
}

StdinLines& ShellInput::stdin_lines() {
  if (!stdin_) {
    stdin_ = std::make_unique<StdinLines>(setup_.executor, setup_.stdin_fd);
    stdin_->pause(dialogs_ > 0);
  }
  return *stdin_;
}

ShellInput::DialogOpen::DialogOpen(ShellInput& input) : input_(input) {
  if (input_.dialogs_++ == 0 && input_.stdin_) input_.stdin_->pause(true);
}

ShellInput::DialogOpen::~DialogOpen() {
  if (--input_.dialogs_ == 0 && input_.stdin_) input_.stdin_->pause(false);
}

asio::awaitable<LineRead> ShellInput::read_line(InteractivePromptState state) {
  LineRead result;
  try {
    if (line_editor_) {
      // The keys kept since the last turn stay kept until this prompt has taken them: one
      // typed as the turn ends is neither echoed nor lost (a Ctrl+D would be, cooked).
      std::optional<terminal::Terminal::Scope> kept = std::move(turn_);
      turn_.reset();
      auto terminal = terminal_;
      auto options = build_prompt_options(state);
      auto op = terminal->read_line(std::move(options));
      std::optional<std::string> line = co_await std::move(op);
      if (!line) throw EndOfInputError();
      result.text = std::move(*line);
    } else {
      // The plain shell shares standard input with the plain prompts of questions.
      auto op = stdin_lines().read_shell_line([this](std::string_view bytes) { setup_.output.write(bytes); },
                                              build_interactive_placeholder());
      result.text = co_await std::move(op);
    }
  } catch (const EndOfInputError&) {
    result.status = LineStatus::end_of_input;
  } catch (const terminal::Interrupted&) {
    result.status = LineStatus::interrupted;
  }
  co_return result;
}

LinePrompt ShellInput::prompt() {
  return [this](std::string prompt_markup, std::optional<std::string> default_answer) -> asio::awaitable<std::string> {
    std::optional<terminal::Terminal::Scope> cooked;
    if (terminal_) cooked.emplace(terminal_->suspend());
    auto op = stdin_lines().ask(setup_.console, std::move(prompt_markup), std::move(default_answer));
    co_return co_await std::move(op);
  };
}

void ShellInput::interrupted() {
  if (stdin_) stdin_->interrupt();
  if (terminal_) terminal_->interrupted();
}

void ShellInput::turn_started() {
  if (!line_editor_) return;
  // The new span begins before the one kept ends: the terminal stays quiet in between.
  terminal::Terminal::Scope next = terminal_->begin_turn();
  turn_.reset();
  turn_.emplace(std::move(next));
}

}  // namespace vornik::pilotdeck
