// The shell's input line: the line editor on the terminal, or plain line input.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "driver/ports.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

// Writes the placeholder and the prompt, then reads one line of standard input on a thread
// of its own that never takes SIGINT (the loop's signal handler does). The awaiting
// coroutine can be cancelled at any time: the blocked read is then abandoned and its line
// dropped. Throws EndOfInputError at the end of standard input.
boost::asio::awaitable<std::string> read_raw_shell_input_async(std::string prompt = "\n> ",
                                                               std::optional<std::string> placeholder = std::nullopt);

class InteractiveShellInput {
 public:
  // Line-editor mode on `terminal`; plain line input when it is null.
  explicit InteractiveShellInput(std::shared_ptr<terminal::Terminal> terminal) : terminal_(std::move(terminal)) {}

  bool uses_line_editor() const { return terminal_ != nullptr; }

  // One line as typed, without its line end, untrimmed. Throws EndOfInputError at end of
  // input and terminal::Interrupted for Ctrl+C at the line editor.
  boost::asio::awaitable<std::string> read_line(InteractivePromptState state);

 private:
  std::shared_ptr<terminal::Terminal> terminal_;
};

}  // namespace vornik::pilotdeck
