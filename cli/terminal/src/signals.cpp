// Job control while the terminal is ours: a new size redraws, a stop gives the terminal back
// clean first, a continue takes it again.
#include <unistd.h>

#include "terminal_impl.hpp"
#include "tty.hpp"

namespace vornik::terminal {

// Each signal is watched only while there is something to do on it.
void Terminal::Impl::arm_signals(bool raw) {
  if (!stack.empty())
    winch.arm(while_alive(&Impl::on_winch));
  else
    winch.disarm();
  // A stop signal while something is drawn erases it first (unless stops were ignored from
  // the start, as whoever started the program chose).
  if (raw && !stops_ignored)
    tstp.arm(while_alive(&Impl::on_tstp));
  else
    tstp.disarm();
  // Only while the terminal is in a mode of ours is there anything to take back.
  if (!stack.empty() || turns > 0)
    cont.arm(while_alive(&Impl::on_cont));
  else
    cont.disarm();
}

void Terminal::Impl::disarm_signals() noexcept {
  winch.disarm();
  cont.disarm();
  tstp.disarm();
}

// A signal's handler: runs while the terminal lives.
std::function<void()> Terminal::Impl::while_alive(void (Impl::*on_signal)()) {
  return [weak = weak_from_this(), on_signal] {
    if (auto self = weak.lock()) ((*self).*on_signal)();
  };
}

// The new width wraps the region differently: draw it again from its top.
void Terminal::Impl::on_winch() {
  TerminalSession* s = top();
  if (s && s->renderer.drawn()) draw_top();
}

// Ctrl+Z, which raw mode reads as a key: stop as any terminal program does, with the
// terminal given back clean, and take it again once continued.
void Terminal::Impl::stop_process() {
  give_terminal_back();
  // The region is drawn again here once the stop returns, not by the continue signal.
  own_stop.prepare();
  job_control::OwnStop::stop();
  take_terminal_again(true);
}

// Before a stop: the region erased, an unfinished line ended, the shell's own mode back.
void Terminal::Impl::give_terminal_back() {
  drawing.hide(top());
  drawing.end_open_line(top());
  tty::set_mode(input.native_handle(), tty::Mode::original);
}

// After a stop: the shell ended its lines when it took the terminal and when it gave it
// back. A region that was not erased before the stop is drawn anew where the cursor is.
void Terminal::Impl::take_terminal_again(bool erased) {
  drawing.at_line_start();
  if (!erased)
    if (TerminalSession* s = top()) s->renderer.forget();
  apply_mode();
  draw_top(erased);
}

// A stop signal from outside while the region is drawn (a kill, or a stop of the whole job
// under a wrapper script): the region is erased and the terminal given back before the stop,
// as for Ctrl+Z, or the continue would leave the old drawing above the new one.
void Terminal::Impl::on_tstp() {
  bool erased = false;
  if (::tcgetpgrp(input.native_handle()) == ::getpgrp()) {
    // Its default action would have done nothing.
    if (job_control::stop_is_dropped()) return;
    job_control::TtouBlocked quiet;
    give_terminal_back();
    erased = true;
  }
  // Otherwise the shell already holds the terminal (under a wrapper script it takes it as
  // soon as the script stops), its lines below the region: nothing is touched, and the
  // region is drawn anew after the continue.
  // A continue that came before this stop would never come again: the program goes on with
  // its job instead of stopping alone.
  if (!job_control::wrapper_went_on()) own_stop.stop_alone();
  take_terminal_again(erased);
}

// Continued after a stop someone else caused (a job-control signal during a turn, or a
// stop signal at the prompt): the shell's own terminal settings are in place and its lines
// are on screen, so the mode is set again and the region drawn anew where the cursor is.
void Terminal::Impl::on_cont() {
  tty::reapply();
  if (own_stop.continued_from_own_stop()) return;
  TerminalSession* s = top();
  if (s && s->renderer.drawn() && suspensions == 0) {
    // The shell left the cursor at the start of a line of its own.
    s->renderer.forget();
    drawing.at_line_start();
    draw_top(false);
  }
}

}  // namespace vornik::terminal
