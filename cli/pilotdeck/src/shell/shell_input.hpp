// The shell's input line: the line editor on the terminal, or plain line input.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "driver/ports.hpp"
#include "shell/stdin_lines.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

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
  std::unique_ptr<StdinLines> stdin_;  // the plain input, made at its first read
};

}  // namespace vornik::pilotdeck
