// The terminal itself: raw mode, reading keys from /dev/tty on the Asio loop, and the inline
// regions of prompts and forms.
//
// One Terminal owns the controlling terminal. Prompts and forms stack: a form started while a
// prompt waits suspends the prompt (its region is erased), owns the keys until it ends, and
// then the prompt is drawn again and goes on. Raw mode is on only while something waits for
// keys, so Ctrl+C between prompts still reaches the process as SIGINT.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "terminal/form.hpp"
#include "terminal/line_editor.hpp"

namespace vornik::terminal {

// Ctrl+C at a prompt.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

class TerminalUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the controlling terminal can be opened.
bool terminal_available();

class Terminal {
 public:
  // Opens /dev/tty; throws TerminalUnavailable when there is none.
  explicit Terminal(boost::asio::any_io_executor executor);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads one line with the editor. Gives the line (without line end), or nothing at end of
  // input (Ctrl+D on an empty line, or the terminal went away); throws Interrupted on Ctrl+C.
  // The finished line stays on screen; cancelling the coroutine erases the region.
  boost::asio::awaitable<std::optional<std::string>> read_line(PromptOptions options);

  // Runs a form until its key handler answers finish (true) or cancel (false).
  boost::asio::awaitable<bool> run_form(FormSpec form);

  // Prints already rendered text (escape sequences allowed) above the active region, or
  // straight to standard output when nothing is active. A missing final line feed is added
  // while a region is active, so the region starts on a line of its own.
  void print_above(std::string_view text);

  // A prompt or form currently owns the terminal.
  bool active() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Routes through the most recently created live Terminal, else writes to standard output.
void print_above(std::string_view text);

// Puts the terminal back into the mode it had before raw mode; safe in a signal handler.
void restore_terminal() noexcept;

}  // namespace vornik::terminal
