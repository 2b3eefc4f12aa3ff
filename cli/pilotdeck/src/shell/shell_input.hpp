// The shell's input line on the terminal's line editor (the plain shell reads standard input
// through the frontend's one StdinLines).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "driver/ports.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

class InteractiveShellInput {
 public:
  // Line-editor mode on `terminal`; none when it is null.
  explicit InteractiveShellInput(std::shared_ptr<terminal::Terminal> terminal) : terminal_(std::move(terminal)) {}

  bool uses_line_editor() const { return terminal_ != nullptr; }

  // One line as typed, without its line end, untrimmed. Throws EndOfInputError at end of
  // input (or without a line editor) and terminal::Interrupted for Ctrl+C.
  boost::asio::awaitable<std::string> read_line(InteractivePromptState state);

 private:
  std::shared_ptr<terminal::Terminal> terminal_;
};

}  // namespace vornik::pilotdeck
