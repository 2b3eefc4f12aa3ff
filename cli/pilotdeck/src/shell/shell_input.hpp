// The shell's one owner of input. Two readers lie beneath it: the controlling terminal (keys,
// for the line editor and the forms) and standard input taken a line at a time (the plain shell
// and the plain prompts). On a terminal both read the same keys, so this object decides who
// reads now: a question or the picker while one is open, else the shell's line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "driver/ports.hpp"
#include "shell/stdin_lines.hpp"
#include "terminal/output.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

class ShellInput {
 public:
  struct Setup {
    boost::asio::any_io_executor executor;
    // The plain shell's prompt goes here; a terminal opened on it draws below what it writes.
    terminal::Output& output;
    console::Console& console;  // prints the plain prompts
    bool open_terminal = false;  // the controlling terminal may be opened
    bool line_editor = false;    // the shell's line is read with the editor, when the terminal opens
    int stdin_fd = 0;
  };

  explicit ShellInput(Setup setup);
  ~ShellInput();
  ShellInput(const ShellInput&) = delete;
  ShellInput& operator=(const ShellInput&) = delete;

  bool uses_line_editor() const { return line_editor_; }

  // The shell's next line as typed: on the line editor, else from standard input after the
  // placeholder and "> ". Keys typed during the last turn are its first keys.
  boost::asio::awaitable<LineRead> read_line(InteractivePromptState state);

  // Runs `body`, a question or the picker, as the one reading: meanwhile the shell's line
  // waits and no byte of standard input is taken for it, so the form's keys and the prompts'
  // lines reach the dialog, and the lines typed after it go to the shell.
  template <class T>
  boost::asio::awaitable<T> dialog(boost::asio::awaitable<T> body) {
    DialogOpen open(*this);
    co_return co_await std::move(body);
  }

  // A plain prompt on standard input, in cooked mode with echo on a line of its own: whatever
  // holds the terminal in raw mode gives it up meanwhile. It reads even while a dialog is open.
  LinePrompt prompt();

  // The controlling terminal, for the forms; opened on first use, null when there is none.
  // Once open, the run's output lands above whatever prompt or form owns it.
  std::shared_ptr<terminal::Terminal> terminal();

  // Ctrl+C reached the program: a plain prompt waiting gives up (with none, on a terminal, the
  // plain shell's line starts over), and keys typed before it go, also those kept from a turn.
  void interrupted();

  // A turn starts: keys typed during the answer are neither echoed into it nor lost; the next
  // line gets them (they stay kept past the turn's end until that line opens).
  void turn_started();

 private:
  class DialogOpen {
   public:
    explicit DialogOpen(ShellInput& input);
    ~DialogOpen();
    DialogOpen(const DialogOpen&) = delete;
    DialogOpen& operator=(const DialogOpen&) = delete;

   private:
    ShellInput& input_;
  };

  // Standard input's one reader, started on first use.
  StdinLines& stdin_lines();

  Setup setup_;
  std::shared_ptr<terminal::Terminal> terminal_;
  bool terminal_tried_ = false;
  bool line_editor_ = false;
  int dialogs_ = 0;
  std::unique_ptr<StdinLines> stdin_;
  std::optional<terminal::Terminal::Scope> turn_;
};

}  // namespace vornik::pilotdeck
