#include "shell/frontend.hpp"

#include <iostream>

#include "platform/console_io.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

std::shared_ptr<terminal::Terminal> open_line_editor(const FrontendSetup& setup, const ShellOverrides& overrides) {
  if (!setup.use_line_editor) return nullptr;
  if (overrides.terminal) return overrides.terminal;
  if (!setup.caps.line_editor) return nullptr;
  try {
    return std::make_shared<terminal::Terminal>(setup.executor);
  } catch (const std::exception&) {
    // Any trouble setting up the line editor leaves the shell on plain input, silently.
    return nullptr;
  }
}

}  // namespace

ShellFrontend::ShellFrontend(const FrontendSetup& setup, ShellOverrides overrides)
    : setup_(setup),
      overrides_(std::move(overrides)),
      terminal_(open_line_editor(setup_, overrides_)),
      input_(terminal_) {
  configure_line_editor_runtime();
  if (terminal_) route_console();
  terminal_tried_ = terminal_ != nullptr;
}

void ShellFrontend::route_console() {
  if (!setup_.console) return;
  // Runs under the console's lock and only writes bytes; it never prints back.
  std::weak_ptr<terminal::Terminal> weak = terminal_;
  setup_.console->set_output_router([weak](std::string_view rendered) {
    if (auto t = weak.lock()) t->print_above(rendered);
  });
}

ShellFrontend::~ShellFrontend() {
  if (terminal_ && setup_.console) setup_.console->clear_output_router();
}

std::shared_ptr<terminal::Terminal> ShellFrontend::terminal() {
  if (terminal_tried_) return terminal_;
  terminal_tried_ = true;
  if (overrides_.terminal) {
    terminal_ = overrides_.terminal;
  } else if (setup_.caps.line_editor) {
    try {
      terminal_ = std::make_shared<terminal::Terminal>(setup_.executor);
    } catch (const terminal::TerminalUnavailable&) {
      terminal_.reset();
    }
  }
  if (terminal_) route_console();
  return terminal_;
}

asio::awaitable<LineRead> ShellFrontend::read_line(InteractivePromptState state) {
  LineRead result;
  try {
    if (input_.uses_line_editor() || !overrides_.plain_reader) {
      auto op = input_.read_line(state);
      result.text = co_await std::move(op);
    } else {
      auto op = overrides_.plain_reader("\n> ", build_interactive_placeholder());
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
  SessionPickerIo io{*setup_.console, terminal(), overrides_.plain_ask,
                     setup_.caps.stdin_tty && setup_.caps.ansi && setup_.caps.unicode};
  auto op = pick_saved_session(io, setup_.session.saved_sessions(), cfg.url, cfg.user_id);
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
                          .upgrade = overrides_.upgrade,
                          .choose_session = std::move(chooser)};
  auto op = handle_interactive_command(std::move(line), ctx);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<AskAnswers>> ShellFrontend::collect_answers(renderer::AskPromptRequest request,
                                                                          AskAnswerOptions options) {
  AskUi ui;
  ui.line_prompt = overrides_.ask_line_prompt;
  ui.form_allowed = should_use_line_editor_ask_ui(*setup_.console, setup_.caps, false, false);
  ui.terminal = [this]() { return terminal().get(); };
  LocalAskPromptRequest local = to_local_ask_request(request);
  auto op = pilotdeck::collect_answers(*setup_.console, local, options, ui);
  std::optional<AskAnswers> answers = co_await std::move(op);
  co_return answers;
}

void ShellFrontend::warn(std::string_view line) {
  if (overrides_.warn) {
    overrides_.warn(line);
    return;
  }
  std::cerr << line << std::endl;
}

FrontendFactory shell_frontend_factory() {
  return [](const FrontendSetup& setup) -> std::unique_ptr<Frontend> { return std::make_unique<ShellFrontend>(setup); };
}

}  // namespace vornik::pilotdeck
