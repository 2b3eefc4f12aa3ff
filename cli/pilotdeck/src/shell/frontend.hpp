// The interactive terminal interface as the session driver sees it: the prompt line, the
// slash commands, the question form with its plain fallback and the saved-session picker,
// reading through the shell's one owner of input.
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

namespace vornik::pilotdeck {

// Replacements for tests; an empty member means the real thing.
struct ShellOverrides {
  UpgradeRunner upgrade;
  SessionChooser choose_session;
  // Where warnings go instead of standard error.
  std::function<void(std::string_view)> warn;
};

class ShellFrontend final : public Frontend {
 public:
  explicit ShellFrontend(const FrontendSetup& setup, ShellOverrides overrides = {});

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
  // Texts of the service and the saved sessions as the run's renderer draws them (secrets masked).
  ShownText shown() const;
  // The picker, as a dialog of the input: the shell's line waits until it is over.
  boost::asio::awaitable<std::optional<std::string>> choose_session();
  boost::asio::awaitable<std::optional<std::string>> pick_session();

  FrontendSetup setup_;
  ShellOverrides overrides_;
  StoppableCommand running_;
  ShellInput input_;
};

// The factory main hands the driver.
FrontendFactory shell_frontend_factory();

}  // namespace vornik::pilotdeck
