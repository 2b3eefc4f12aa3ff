// Prompts and forms stack on the terminal; the mode, the reader and the signals watched
// follow from what is on the stack, suspended or in a turn.
#include <algorithm>
#include <iterator>

#include <termios.h>

#include <boost/asio/post.hpp>

#include "terminal_impl.hpp"
#include "tty.hpp"

namespace vornik::terminal {

namespace asio = boost::asio;

Terminal::Impl::Impl(asio::any_io_executor ex, int read_fd, int write_fd)
    : executor(ex), drawing(write_fd), input(ex, read_fd), escape_timer(ex), winch(ex, SIGWINCH), cont(ex, SIGCONT),
      tstp(ex, SIGTSTP) {
  boost::system::error_code ignored;
  // Keys typed before a session opens are drained without blocking; the async reads do
  // not mind.
  input.non_blocking(true, ignored);
}

void Terminal::Impl::apply_mode() {
  // A suspension hands the terminal back as it was found, whatever waits beneath.
  tty::Mode want = tty::Mode::original;
  if (suspensions == 0 && !stack.empty())
    want = tty::Mode::raw;
  else if (suspensions == 0 && turns > 0)
    want = tty::Mode::quiet;
  if (want != tty::mode()) tty::set_mode(input.native_handle(), want);
  if (listening())
    ensure_reader();
  else
    stop_reader();
  arm_signals(want == tty::Mode::raw);
}

void Terminal::Impl::route_keys() {
  TerminalSession* s = top();
  keys.route(s && s->takes_typed_ahead());
}

void Terminal::Impl::draw_top(bool render) {
  if (suspensions > 0) return;
  drawing.draw(top(), render);
}

void Terminal::Impl::print_above(std::string_view text, OutputStream stream) {
  if (text.empty()) return;
  TerminalSession* s = top();
  bool shown = s && s->renderer.drawn();
  if (shown) drawing.hide(s);
  drawing.print(text, stream, s);
  if (shown) draw_top(false);
}

void Terminal::Impl::push(TerminalSession* s) {
  // A prompt opened while a form is open waits beneath the form, which keeps its drawing
  // and the keys; the prompt is drawn once the form is done.
  if (s->takes_typed_ahead() && top() && !top()->takes_typed_ahead()) {
    auto at = stack.end();
    while (at != stack.begin() && !(*std::prev(at))->takes_typed_ahead()) --at;
    stack.insert(at, s);
    if (input_closed) s->end_of_input();
    return;
  }
  drawing.hide(top());
  stack.push_back(s);
  // The keys already typed are taken before the session is drawn: the reader would
  // otherwise hand them to it as if typed at it. The reader only waits for the terminal to
  // have keys and reads them itself, so none are under way in it now.
  apply_mode();
  settle_typed_keys();
  if (input_closed) {
    s->end_of_input();
    return;
  }
  draw_top();
  post_process();
}

void Terminal::Impl::pop(TerminalSession* s, bool completed) noexcept {
  auto it = std::find(stack.begin(), stack.end(), s);
  if (it == stack.end()) return;
  bool was_top = (it + 1 == stack.end());
  if (was_top) {
    if (completed && !s->erase_when_done && s->renderer.drawn())
      drawing.leave_final(s);
    else
      drawing.hide(s);
  }
  stack.erase(it);
  route_keys();
  apply_mode();
  if (was_top && !stack.empty()) {
    draw_top();
    // A prompt that owns the terminal again takes the keys typed meanwhile.
    post_process();
  }
}

void Terminal::Impl::post_process() {
  asio::post(executor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->process();
  });
}

void Terminal::Impl::process() {
  while (keys.has_next()) {
    TerminalSession* s = top();
    if (!s || s->done || suspensions > 0) return;
    Key key = keys.next();
    if (key.code == KeyCode::control && key.text == "\x1a") {
      stop_process();
      continue;
    }
    detail::KeyOutcome outcome = s->handle(key);
    if (s->done) {
      // Like the terminal's own interrupt key, Ctrl+C drops what was typed after it.
      if (key.code == KeyCode::ctrl_c) {
        keys.drop_pending();
        tcflush(input.native_handle(), TCIFLUSH);
      }
      return;
    }
    if (outcome == detail::KeyOutcome::redraw) draw_top();
    if (outcome == detail::KeyOutcome::clear_screen) drawing.clear_screen(s);
  }
}

void Terminal::Impl::begin_suspension() {
  if (suspensions++ > 0) return;
  // Keys already typed stay with the session beneath (or the next prompt); the cooked read
  // gets only new ones.
  drain_input();
  drawing.hide(top());
  drawing.end_open_line(top());
  drawing.at_column_zero();
  apply_mode();
}

void Terminal::Impl::end_suspension() noexcept {
  if (suspensions == 0 || --suspensions > 0) return;
  // The cooked read ended with the user's Enter, which the terminal echoed as a line end.
  drawing.at_line_start();
  apply_mode();
  draw_top();
  post_process();
}

void Terminal::Impl::begin_turn() {
  ++turns;
  apply_mode();
}

void Terminal::Impl::end_turn() noexcept {
  if (turns == 0) return;
  --turns;
  // Keys read during the turn wait for the next prompt.
  apply_mode();
}

void Terminal::Impl::interrupted() {
  // A session on the stack reads in raw mode, where Ctrl+C is a key: this signal came from
  // elsewhere and no typed key goes with it.
  if (!stack.empty()) return;
  keys.drop_turn_keys();
  decoder = KeyDecoder();
}

}  // namespace vornik::terminal
