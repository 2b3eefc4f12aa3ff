// The terminal itself: raw mode, reading keys from /dev/tty on the Asio loop, and the inline
// regions of prompts and forms.
//
// One Terminal owns the controlling terminal and decides everything about it: its mode, the
// one reader of keys, where the cursor is and what is drawn. Prompts and forms stack: a form
// started while a prompt waits suspends the prompt (its region is erased), owns the keys until
// it ends, and then the prompt is drawn again and goes on; a prompt started while a form is
// open waits beneath it the same way. Raw mode is on only while something
// waits for keys, so Ctrl+C between prompts still reaches the process as SIGINT. Output the
// program prints reaches it through the run's Output (which calls print_above), which is how
// the Terminal knows the cursor's column without asking the terminal for it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "terminal/form.hpp"
#include "terminal/line_editor.hpp"
#include "terminal/output.hpp"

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
  // Opens /dev/tty; throws TerminalUnavailable when there is none. What is written to `output`
  // lands above this terminal's active region for as long as the terminal lives; the output
  // must outlive it.
  Terminal(boost::asio::any_io_executor executor, Output& output);
  // The controlling terminal, or null when there is none or it cannot be set up: the caller
  // then stays on plain input and output.
  static std::shared_ptr<Terminal> open(boost::asio::any_io_executor executor, Output& output);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  struct Impl;

  // A span of time in which the Terminal works in another way; it ends when the object goes
  // out of scope (or at end()), whatever way the scope is left.
  class Scope {
   public:
    Scope(Scope&& other) noexcept;
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope();
    void end() noexcept;

   private:
    friend class Terminal;
    using Finish = void (Impl::*)() noexcept;
    Scope(std::shared_ptr<Impl> impl, Finish finish) : impl_(std::move(impl)), finish_(finish) {}
    std::shared_ptr<Impl> impl_;
    Finish finish_;
  };

  // Reads one line with the editor. Gives the line (without line end), or nothing at end of
  // input (Ctrl+D on an empty line, or the terminal went away); throws Interrupted on Ctrl+C.
  // The finished line stays on screen; cancelling the coroutine erases the region. Keys typed
  // before the prompt opened (during a turn, or after the previous line) are its first keys.
  // With options.use_history, Up and Down recall the lines read earlier by this Terminal.
  boost::asio::awaitable<std::optional<std::string>> read_line(PromptOptions options);

  // Runs a form until its key handler answers finish (true) or cancel (false). Keys typed
  // before the form opened are kept for the next prompt, not handed to the form.
  boost::asio::awaitable<bool> run_form(FormSpec form);

  // Prints already rendered text (escape sequences allowed) above the active region, or
  // straight to the stream when nothing is active. The program writes through its Output,
  // which lands here while this terminal lives. Text whose last line has no line end is
  // continued by the next print; the region meanwhile sits on the line below it. A prompt
  // that finishes there ends that line on screen, so a line end the next print starts with is
  // dropped. Called on the loop thread only: what is drawn belongs to the loop, so output
  // made on another thread is posted to the loop first.
  void print_above(std::string_view text, OutputStream stream = OutputStream::standard_output);

  // Gives the terminal back for a plain read in cooked mode (echo, line editing, signal keys):
  // whatever is active erases its region and stops reading keys, and the cursor goes to the
  // start of a fresh line. When the scope ends, raw mode comes back, the region is drawn
  // again (on the line after the cooked read's Enter) and keys typed before the suspension go
  // on to the session beneath. Scopes nest.
  [[nodiscard]] Scope suspend();

  // The time between prompts while the agent answers a query: echo and line buffering are off,
  // so typed keys neither show in the answer nor are lost, and they become the next prompt's
  // first keys; the signal keys stay on (Ctrl+C raises SIGINT for the program's handler). The
  // keys are read as they are typed, so a pause after Escape counts as it does at a prompt. A
  // form or prompt opened meanwhile takes raw mode and gives it back to the turn when it ends.
  [[nodiscard]] Scope begin_turn();

  // Ctrl+C reached the program as a signal: the terminal drops the keys still in its queue,
  // and the keys this Terminal already read during a turn are dropped with them.
  void interrupted();

  // Keys typed while no prompt waited that are kept for the next one; lets a test know that
  // keys it typed have arrived.
  std::size_t typed_ahead() const;

  // A prompt or form currently owns the terminal.
  bool active() const;

 private:
  std::shared_ptr<Impl> impl_;
  Output& output_;
};

// Puts the terminal back into the mode it had before raw mode; safe in a signal handler.
void restore_terminal() noexcept;

}  // namespace vornik::terminal
