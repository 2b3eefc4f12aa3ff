#include "shell/frontend.hpp"


#include "platform/console_io.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

// Keeps the plain shell's reader off standard input while a question or the picker is open
// (a form reads the terminal itself; a plain prompt releases the hold while it reads).
struct Held {
  explicit Held(StdinLines* lines) : lines(lines) {
    if (lines) lines->pause(true);
  }
  ~Held() {
    if (lines) lines->pause(false);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  StdinLines* lines;
};

}  // namespace

ShellFrontend::ShellFrontend(const FrontendSetup& setup, ShellOverrides overrides)
    : setup_(setup), overrides_(std::move(overrides)), input_(nullptr) {
  if (setup_.use_line_editor) input_ = InteractiveShellInput(terminal());
  configure_line_editor_runtime();
}

ShellFrontend::~ShellFrontend() { turn_.reset(); }

std::shared_ptr<terminal::Terminal> ShellFrontend::terminal() {
  if (terminal_tried_) return terminal_;
  terminal_tried_ = true;
  if (overrides_.terminal) {
    terminal_ = overrides_.terminal;
  } else if (setup_.caps.line_editor) {
    terminal_ = terminal::Terminal::open(setup_.executor, setup_.output);
  }
  return terminal_;
}

StdinLines& ShellFrontend::stdin_lines() {
  if (!stdin_) stdin_ = std::make_unique<StdinLines>(setup_.executor);
  return *stdin_;
}

LinePrompt ShellFrontend::plain_prompt() {
  if (overrides_.plain_prompt) return overrides_.plain_prompt;
  return [this](std::string prompt_markup, std::optional<std::string> default_answer) -> asio::awaitable<std::string> {
    // A plain prompt reads in cooked mode with echo, on a line of its own: whatever holds the
    // terminal in raw mode gives it up meanwhile.
    std::optional<terminal::Terminal::Scope> cooked;
    if (terminal_) cooked.emplace(terminal_->suspend());
    auto op = stdin_lines().ask(*setup_.console, std::move(prompt_markup), std::move(default_answer));
    co_return co_await std::move(op);
  };
}

asio::awaitable<LineRead> ShellFrontend::read_line(InteractivePromptState state) {
  LineRead result;
  try {
    if (input_.uses_line_editor()) {
      // The keys kept since the last turn stay kept until this prompt has taken them: one
      // typed as the turn ends is neither echoed nor lost (a Ctrl+D would be, cooked).
      std::optional<terminal::Terminal::Scope> kept = std::move(turn_);
      turn_.reset();
      auto op = input_.read_line(state);
      result.text = co_await std::move(op);
    } else if (overrides_.plain_reader) {
      auto op = overrides_.plain_reader("\n> ", build_interactive_placeholder());
      result.text = co_await std::move(op);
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

asio::awaitable<std::optional<std::string>> ShellFrontend::choose_session() {
  const RuntimeDefaults& cfg = setup_.session.settings();
  SessionPickerIo io{*setup_.console, terminal(), plain_prompt(),
                     setup_.caps.stdin_tty && setup_.caps.ansi && setup_.caps.unicode, shown()};
  Held held(overrides_.plain_prompt ? nullptr : &stdin_lines());
  auto reading = setup_.session.saved_sessions();
  const memlog::VornikMemlog* saved = co_await std::move(reading);
  auto op = pick_saved_session(io, *saved, cfg.url, cfg.user_id);
  co_return co_await std::move(op);
}

asio::awaitable<bool> ShellFrontend::run_command(std::string line) {
  SessionChooser chooser = overrides_.choose_session;
  if (!chooser) chooser = [this]() { return choose_session(); };
  ShellCommandContext ctx{.console = setup_.console,
                          .renderer = setup_.renderer,
                          .session = setup_.session,
                          .show_shell_banner = setup_.modes.show_shell_banner,
                          .rerender_shell_banner_on_reconnect = !setup_.modes.use_prompt_shell,
                          .workers = setup_.workers,
                          .stoppable = &running_,
                          .upgrade = overrides_.upgrade,
                          .choose_session = std::move(chooser)};
  auto op = handle_interactive_command(std::move(line), ctx);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<AskAnswers>> ShellFrontend::collect_answers(renderer::AskPromptRequest request,
                                                                          AskAnswerOptions options) {
  AskUi ui;
  ui.line_prompt = plain_prompt();
  ui.form_allowed = should_use_line_editor_ask_ui(*setup_.console, setup_.caps, false, false);
  ui.terminal = [this]() { return terminal().get(); };
  ui.shown = shown();
  // One reader of standard input at a time: while the question is open, lines go to it.
  const bool asks_person = !options.non_interactive && !options.suppress_output && !overrides_.plain_prompt;
  Held held(asks_person ? &stdin_lines() : nullptr);
  auto op = pilotdeck::collect_answers(*setup_.console, request, options, ui);
  std::optional<AskAnswers> answers = co_await std::move(op);
  co_return answers;
}

ShownText ShellFrontend::shown() const {
  return [&renderer = setup_.renderer](std::string_view text) { return renderer.shown(text); };
}

void ShellFrontend::interrupted() {
  if (stdin_) stdin_->interrupt();
  // Keys typed before the Ctrl+C go, also those already read during the turn.
  if (terminal_) terminal_->interrupted();
}

bool ShellFrontend::stop_command() {
  if (!running_.stop) return false;
  running_.stop->trigger();
  return true;
}

void ShellFrontend::turn_running(bool running) {
  // Keys typed during the answer are neither echoed into it nor lost: the next prompt gets
  // them. At the turn's end they stay kept until that prompt opens (read_line).
  if (!running || !input_.uses_line_editor() || !terminal_) return;
  // The new span begins before the one kept ends: the terminal stays quiet in between.
  terminal::Terminal::Scope next = terminal_->begin_turn();
  turn_.reset();
  turn_.emplace(std::move(next));
}

void ShellFrontend::warn(std::string_view line) {
  if (overrides_.warn) {
    overrides_.warn(line);
    return;
  }
  print_error_line(setup_.output, line);
}

FrontendFactory shell_frontend_factory() {
  return [](const FrontendSetup& setup) -> std::unique_ptr<Frontend> { return std::make_unique<ShellFrontend>(setup); };
}

}  // namespace vornik::pilotdeck
