// The inside of a Terminal, one file per part: the session stack and the mode that follows
// from it (session_stack.cpp), the one reader of keys (reader.cpp), what is on the screen
// (Drawing), the job-control signals (signals.cpp) and the keys typed ahead (TypeAhead).
//
// All of it runs on the loop thread, so nothing here is locked: the reader and the key
// handlers are coroutines on the loop, the signals it watches are delivered there
// (SignalWatch), and output made on other threads is posted to the loop before it reaches
// print_above. Only the fatal-signal restore runs elsewhere, and it reads nothing of this:
// Drawing hands it what it needs through tty's signal-safe globals.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "drawing.hpp"
#include "job_control.hpp"
#include "sessions.hpp"
#include "terminal/keys.hpp"
#include "terminal/terminal.hpp"
#include "type_ahead.hpp"

namespace vornik::terminal {

struct Terminal::Impl final : detail::OutputTarget, std::enable_shared_from_this<Terminal::Impl> {
  using TerminalSession = detail::TerminalSession;

  Impl(boost::asio::any_io_executor ex, int read_fd, int write_fd);

  boost::asio::any_io_executor executor;
  std::vector<TerminalSession*> stack;
  std::vector<std::string> history;
  std::string killed;  // what the last cut at a prompt took: Ctrl+Y at a later one brings it back
  int suspensions = 0;
  int turns = 0;
  detail::TypeAhead keys;
  detail::Drawing drawing;

  // Session stack (session_stack.cpp).
  TerminalSession* top() { return stack.empty() ? nullptr : stack.back(); }
  void push(TerminalSession* s);
  // Takes a session off the stack; `completed` leaves its final drawing unless it asked to be erased.
  void pop(TerminalSession* s, bool completed) noexcept;
  void post_process();
  void process();
  void apply_mode();
  void begin_suspension();
  void end_suspension() noexcept;
  void begin_turn();
  void end_turn() noexcept;
  void interrupted();
  // Keys typed while no prompt waited go to the top session only if it is a prompt.
  void route_keys();
  // Draws the top session unless the terminal is suspended; `render` asks it for a new frame.
  void draw_top(bool render = true);
  void print_above(std::string_view text, OutputStream stream) override;

  // Reader (reader.cpp).
  boost::asio::posix::stream_descriptor input;
  boost::asio::steady_timer escape_timer;
  KeyDecoder decoder;
  // When the reader stopped with an Escape still waiting for the rest of a sequence: no timer
  // runs for it meanwhile, so the next read checks how long it waited.
  std::optional<std::chrono::steady_clock::time_point> escape_left;
  bool reader_running = false;
  bool input_closed = false;

  bool reading() const { return !stack.empty() && suspensions == 0 && !input_closed; }
  // During a turn keys are read as they come, with the same escape timer as at a prompt: left
  // in the terminal's queue, an Escape and the key typed after a pause would later be read
  // together, as one Alt key.
  bool reading_turn_keys() const { return stack.empty() && turns > 0 && suspensions == 0 && !input_closed; }
  bool listening() const { return reading() || reading_turn_keys(); }
  void take(std::vector<Key> keys);
  bool read_available();
  void drain_input();
  void settle_typed_keys();
  void ensure_reader();
  void stop_reader();
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);

  // Signals (signals.cpp).
  job_control::SignalWatch winch;
  job_control::SignalWatch cont;
  job_control::SignalWatch tstp;
  const bool stops_ignored = [] {
    struct sigaction now {};
    return ::sigaction(SIGTSTP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  }();
  job_control::OwnStop own_stop;

  void arm_signals(bool raw);
  void disarm_signals() noexcept;
  std::function<void()> while_alive(void (Impl::*on_signal)());
  void on_winch();
  void stop_process();
  void give_terminal_back();
  void take_terminal_again(bool erased);
  void on_tstp();
  void on_cont();
};

}  // namespace vornik::terminal
