/*
 * Adapts the shell to the driver's Frontend interface, with every read, dialog and command going
 * through one ShellInput built from the copied setup. Prompt reads are delegated straight to it.
 * The session picker and the question form run as dialogs of that input, so the prompt line waits
 * for them. Each command gets a fresh ShellCommandContext whose stoppable slot is running_, which
 * lets stop_command trigger the stop signal of an in-flight /upgrade.
 */
#include "shell/frontend.hpp"

#include "platform/console_io.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

// input_ is declared after setup_, so its Setup reads the already-copied setup_ members.
ShellFrontend::ShellFrontend(const FrontendSetup& setup, ShellOverrides overrides)
    : setup_(setup),
      overrides_(std::move(overrides)),
      input_(ShellInput::Setup{.executor = setup_.executor,
                               .output = setup_.output,
                               .console = *setup_.console,
                               .open_terminal = setup_.caps.line_editor,
                               .line_editor = setup_.use_line_editor}) {
  configure_line_editor_runtime();
}

asio::awaitable<LineRead> ShellFrontend::read_line(InteractivePromptState state) {
  return input_.read_line(std::move(state));
}

asio::awaitable<std::optional<std::string>> ShellFrontend::choose_session() { return input_.dialog(pick_session()); }

asio::awaitable<std::optional<std::string>> ShellFrontend::pick_session() {
  const RuntimeDefaults& cfg = setup_.session.settings();
  // The full picker is allowed only when stdin is a terminal that handles both ANSI and Unicode.
  SessionPickerIo io{*setup_.console, input_.terminal(), input_.prompt(),
                     setup_.caps.stdin_tty && setup_.caps.ansi && setup_.caps.unicode, shown()};
  auto reading = setup_.session.saved_sessions();
  const memlog::VornikMemlog* saved = co_await std::move(reading);
  auto op = pick_saved_session(io, *saved, cfg.url, cfg.user_id);
  co_return co_await std::move(op);
}

asio::awaitable<bool> ShellFrontend::run_command(std::string line) {
  SessionChooser chooser = overrides_.choose_session;
  // Without an override, /resume uses this frontend's picker, run as an input dialog.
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
  ui.line_prompt = input_.prompt();
  ui.form_allowed = should_use_line_editor_ask_ui(*setup_.console, setup_.caps, false, false);
  ui.terminal = [this]() { return input_.terminal().get(); };
  ui.shown = shown();
  auto op = pilotdeck::collect_answers(*setup_.console, request, options, ui);
  // A question nobody is asked reads nothing, and the shell reads on.
  if (options.non_interactive || options.suppress_output) co_return co_await std::move(op);
  auto asking = input_.dialog(std::move(op));
  co_return co_await std::move(asking);
}

ShownText ShellFrontend::shown() const {
  return [&renderer = setup_.renderer](std::string_view text) { return renderer.shown(text); };
}

void ShellFrontend::interrupted() { input_.interrupted(); }

bool ShellFrontend::stop_command() {
  // Answers true only while a command has registered a stop; false means no stoppable command is
  // running.
  if (!running_.stop) return false;
  running_.stop->trigger();
  return true;
}

void ShellFrontend::turn_running(bool running) {
  // turn_running(false) does nothing here; only the start of a turn reaches the input.
  if (running) input_.turn_started();
}

void ShellFrontend::warn(std::string_view line) {
  // A test override takes every warning; otherwise warnings go to the setup's output as error
  // lines.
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
