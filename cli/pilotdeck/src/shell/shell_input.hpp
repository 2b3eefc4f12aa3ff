// The shell's input side: the process's one Terminal, output routing above the prompt, the
// cancellable plain line reader and InteractiveShellInput.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "shell/prompt_line.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

// The one Terminal of the process, opened on first use. Every reader of the controlling
// terminal (the prompt, the question form, the session picker) goes through it, so a form
// started while the prompt waits suspends the prompt instead of fighting it for keys.
// nullptr when there is no controlling terminal.
std::shared_ptr<terminal::Terminal> shared_terminal(const boost::asio::any_io_executor& executor);
// The Terminal opened by shared_terminal, if any (does not open one).
std::shared_ptr<terminal::Terminal> current_shared_terminal();
// Closes the shared Terminal (at the end of a run; tests).
void release_shared_terminal();

// Sends everything printed on `console` through terminal::print_above: above the prompt or
// form that owns the terminal, straight to standard output while none does. Installed once
// and left in place, so that a question form that interrupts the prompt, and the prompt
// itself, both keep the agent's output above them.
void route_console_above_terminal(console::Console& console);

// The scope the prompt holds while it waits. Routing is already in place for the whole run
// (see route_console_above_terminal), so the scope only marks the wait.
class StdoutPatch {
 public:
  StdoutPatch() = default;
  StdoutPatch(const StdoutPatch&) = delete;
  StdoutPatch& operator=(const StdoutPatch&) = delete;
};

// read_raw_shell_input on a thread of its own that never takes SIGINT (the loop's signal
// handler does). The awaiting coroutine can be cancelled at any time: the blocked read is
// then abandoned and its line dropped. Throws EndOfInputError at the end of standard input.
boost::asio::awaitable<std::string> read_raw_shell_input_async(std::string prompt = "\n> ",
                                                               std::optional<std::string> placeholder = std::nullopt);

class InteractiveShellInput {
 public:
  // Line-editor mode when the line editor can run and the shared terminal opens; else plain.
  InteractiveShellInput(boost::asio::any_io_executor executor, std::shared_ptr<console::Console> console);
  // Line-editor mode on `terminal` (plain when null); for tests and callers that hold one.
  InteractiveShellInput(std::shared_ptr<console::Console> console, std::shared_ptr<terminal::Terminal> terminal);

  bool uses_line_editor() const { return terminal_ != nullptr; }
  // Line-editor mode routes the console above the terminal when constructed.
  StdoutPatch stdout_patch_context() const { return {}; }

  // One line as typed, without its line end, untrimmed. Throws EndOfInputError at end of
  // input and terminal::Interrupted for Ctrl+C at the line editor.
  boost::asio::awaitable<std::string> read_line(InteractivePromptState state);

 private:
  std::shared_ptr<console::Console> console_;
  std::shared_ptr<terminal::Terminal> terminal_;
};

}  // namespace vornik::pilotdeck
