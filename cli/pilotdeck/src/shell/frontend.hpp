// The interactive terminal interface as the session driver sees it: the prompt line, the
// slash commands, the question form with its plain fallback and the saved-session picker,
// over the one terminal this frontend owns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "driver/ports.hpp"
#include "shell/ask_answering.hpp"
#include "shell/commands.hpp"
#include "shell/session_picker.hpp"
#include "shell/shell_input.hpp"
#include "shell/stdin_lines.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

// Replacements for tests; an empty member means the real thing.
struct ShellOverrides {
  UpgradeRunner upgrade;
  SessionChooser choose_session;
  LinePrompt plain_prompt;  // the questions' and the picker's plain prompt
  // Reads a line of the plain shell (prompt, placeholder); throws EndOfInputError at the end.
  std::function<boost::asio::awaitable<std::string>(std::string prompt, std::string placeholder)> plain_reader;
  // A terminal to use instead of opening the controlling one (made on the setup's output, for
  // the output to land above it).
  std::shared_ptr<terminal::Terminal> terminal;
  // Where warnings go instead of standard error.
  std::function<void(std::string_view)> warn;
};

class ShellFrontend final : public Frontend {
 public:
  explicit ShellFrontend(const FrontendSetup& setup, ShellOverrides overrides = {});
  ~ShellFrontend() override;

  bool uses_line_editor() const override { return input_.uses_line_editor(); }
  boost::asio::awaitable<LineRead> read_line(InteractivePromptState state) override;
  boost::asio::awaitable<bool> run_command(std::string line) override;
  boost::asio::awaitable<std::optional<AskAnswers>> collect_answers(renderer::AskPromptRequest request,
                                                                     AskAnswerOptions options) override;
  void interrupted() override;
  bool stop_command() override;
  void turn_running(bool running) override;
  void warn(std::string_view line) override;

 private:
  // Standard input's one reader, started on first use.
  StdinLines& stdin_lines();
  // A plain prompt on standard input; it takes input even while a form holds it.
  LinePrompt plain_prompt();
  // The controlling terminal, opened on first use (null when there is none). Once open, the
  // run's output lands above whatever prompt or form owns it.
  std::shared_ptr<terminal::Terminal> terminal();
  // Texts of the service and the saved sessions as the run's renderer draws them (secrets masked).
  ShownText shown() const;
  boost::asio::awaitable<std::optional<std::string>> choose_session();

  FrontendSetup setup_;
  ShellOverrides overrides_;
  StoppableCommand running_;
  std::shared_ptr<terminal::Terminal> terminal_;
  bool terminal_tried_ = false;
  InteractiveShellInput input_;
  std::unique_ptr<StdinLines> stdin_;
  std::optional<terminal::Terminal::Scope> turn_;
};

// The factory main hands the driver.
FrontendFactory shell_frontend_factory();

}  // namespace vornik::pilotdeck
