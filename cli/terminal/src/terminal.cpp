// The Asio side of the terminal layer: the one reader of /dev/tty and the session stack.
#include "terminal/terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async.hpp"
#include "job_control.hpp"
#include "styled.hpp"
#include "terminal/text.hpp"
#include "tty.hpp"

namespace vornik::terminal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long an Escape byte waits for the rest of a sequence before it counts as the Escape key.
constexpr auto ESCAPE_TIMEOUT = std::chrono::milliseconds(50);

constexpr std::string_view CLEAR_SCREEN = "\x1b[H\x1b[2J";

enum class KeyOutcome { none, redraw, clear_screen };

// A prompt or a form that waits for keys.
struct TerminalSession {
  explicit TerminalSession(const asio::any_io_executor& ex, const StyleSheet& s, bool erase)
      : renderer(s), styles(s), erase_when_done(erase), done_event(ex) {}
  virtual ~TerminalSession() = default;
  virtual Frame render(int width, int height) = 0;
  virtual Frame final_frame(int width) = 0;
  virtual KeyOutcome handle(const Key& key) = 0;
  // The terminal went away: end as if the input ended.
  virtual void end_of_input() = 0;
  // Keys typed while no prompt waited are meant for a prompt, not for a form.
  virtual bool takes_typed_ahead() const { return false; }

  RegionRenderer renderer;
  StyleSheet styles;
  Frame frame;  // the last drawing, for redraws from other threads
  bool erase_when_done;
  bool done = false;
  async::Event done_event;

  void finish() {
    done = true;
    done_event.set();
  }
};

struct LineSession : TerminalSession {
  LineSession(const asio::any_io_executor& ex, PromptOptions options, std::vector<std::string> history)
      : TerminalSession(ex, merged(options.style), false), editor(std::move(options), std::move(history)) {}

  static StyleSheet merged(const StyleSheet& s) {
    StyleSheet out = default_prompt_styles();
    out.merge(s);
    return out;
  }

  Frame render(int width, int height) override { return editor.render(width, height); }
  Frame final_frame(int) override { return editor.final_frame(); }
  KeyOutcome handle(const Key& key) override {
    switch (editor.handle(key)) {
      case EditResult::none: return KeyOutcome::none;
      case EditResult::redraw: return KeyOutcome::redraw;
      case EditResult::clear_screen: return KeyOutcome::clear_screen;
      case EditResult::accept: result = editor.text(); break;
      case EditResult::interrupt: interrupted = true; break;
      case EditResult::end_of_input: result.reset(); break;
    }
    finish();
    return KeyOutcome::none;
  }
  void end_of_input() override {
    result.reset();
    finish();
  }
  bool takes_typed_ahead() const override { return true; }

  LineEditor editor;
  std::optional<std::string> result;
  bool interrupted = false;
};

struct FormSession : TerminalSession {
  FormSession(const asio::any_io_executor& ex, FormSpec f)
      : TerminalSession(ex, merged(f.style), f.erase_when_done), form(std::move(f)) {}

  static StyleSheet merged(const StyleSheet& s) {
    StyleSheet out = default_form_styles();
    out.merge(s);
    return out;
  }

  Frame render(int width, int height) override { return render_form(form, width, height, &scroll); }
  Frame final_frame(int width) override { return render_form(form, width); }
  KeyOutcome handle(const Key& key) override {
    FormReply reply = form.on_key ? form.on_key(key) : FormReply::ignore;
    switch (reply) {
      case FormReply::ignore: return KeyOutcome::none;
      case FormReply::redraw: return KeyOutcome::redraw;
      case FormReply::finish: finished = true; break;
      case FormReply::cancel: finished = false; break;
    }
    finish();
    return KeyOutcome::none;
  }
  void end_of_input() override {
    finished = false;
    finish();
  }

  FormSpec form;
  FormScroll scroll;
  bool finished = false;
};

std::string cursor_forward(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "C" : std::string(); }

// A finished drawing as output: each line whole, for the terminal to wrap. It joins the
// scrollback as the user's text, so copying it back out gives the line as typed.
std::string as_output(const Frame& frame, const StyleSheet& styles) {
  std::string out;
  for (const Line& line : frame.lines) {
    append_styled(out, line, styles);
    out += "\r\n";
  }
  return out;
}

}  // namespace

// All of it runs on the loop thread, so nothing here is locked: the reader and the key
// handlers are coroutines on the loop, the signals it watches are delivered there
// (SignalWatch), and output made on other threads is posted to the loop before it reaches
// print_above. Only the fatal-signal restore runs elsewhere, and it reads nothing of this:
// `write` and `publish_line` hand it what it needs through tty's signal-safe globals.
struct Terminal::Impl final : detail::OutputTarget, std::enable_shared_from_this<Terminal::Impl> {
  Impl(asio::any_io_executor ex, int read_fd, int write_fd)
      : executor(ex), input(ex, read_fd), out_fd(write_fd), escape_timer(ex), winch(ex, SIGWINCH), cont(ex, SIGCONT),
        tstp(ex, SIGTSTP) {
    boost::system::error_code ignored;
    // Keys typed before a session opens are drained without blocking; the async reads do
    // not mind.
    input.non_blocking(true, ignored);
  }

  ~Impl() {
    if (out_fd >= 0) ::close(out_fd);
  }

  asio::any_io_executor executor;
  asio::posix::stream_descriptor input;
  int out_fd;
  asio::steady_timer escape_timer;
  job_control::SignalWatch winch;
  job_control::SignalWatch cont;
  job_control::SignalWatch tstp;
  const bool stops_ignored = [] {
    struct sigaction now {};
    return ::sigaction(SIGTSTP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  }();
  job_control::OwnStop own_stop;

  KeyDecoder decoder;
  // When the reader stopped with an Escape still waiting for the rest of a sequence: no timer
  // runs for it meanwhile, so the next read checks how long it waited.
  std::optional<std::chrono::steady_clock::time_point> escape_left;
  std::deque<Key> pending;      // keys read but not handled yet by the top session
  std::deque<Key> typed_ahead;  // keys typed while no prompt waited, kept for the next one
  // Keys read during a turn while no session waited; a Ctrl+C drops them with the terminal's
  // queue. The next session takes them before any key read after.
  std::deque<Key> typed_in_turn;
  std::vector<TerminalSession*> stack;
  std::vector<std::string> history;
  std::string killed;  // what the last cut at a prompt took: Ctrl+Y at a later one brings it back
  bool reader_running = false;
  bool input_closed = false;
  int suspensions = 0;
  int turns = 0;

  // Cells on the last line of output, counted from what passed through print_above. When the
  // region had to start on a fresh line below an unfinished one, `broke_line` is set so the
  // next print continues that line instead of leaving a gap.
  int column = 0;
  bool broke_line = false;
  // A prompt finished below such an unfinished line and left its drawing there: that line is
  // ended on screen, so a line end the next print starts with (meant to end it) is dropped.
  bool line_end_drawn = false;

  TerminalSession* top() { return stack.empty() ? nullptr : stack.back(); }
  bool reading() const { return !stack.empty() && suspensions == 0 && !input_closed; }
  // During a turn keys are read as they come, with the same escape timer as at a prompt: left
  // in the terminal's queue, an Escape and the key typed after a pause would later be read
  // together, as one Alt key.
  bool holding() const { return stack.empty() && turns > 0 && suspensions == 0 && !input_closed; }
  bool listening() const { return reading() || holding(); }

  // Decoded keys go to the top session, or wait for the next one.
  void take(std::vector<Key> keys) {
    std::deque<Key>& to = stack.empty() ? typed_in_turn : pending;
    for (auto& k : keys) to.push_back(std::move(k));
  }

  // Reads what the terminal holds now, without waiting; false once the terminal is gone.
  bool read_available() {
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(input.native_handle(), buf, sizeof buf);
      if (n > 0) {
        escape_left.reset();
        take(decoder.feed(std::string_view(buf, static_cast<std::size_t>(n))));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Every change of what is drawn passes here, so the restore on a way out knows what to erase.
  void write(std::string_view s) {
    if (!s.empty()) tty::write_all(out_fd, s);
    TerminalSession* t = top();
    tty::set_region_erase(t ? t->renderer.erase_sequence() : std::string());
    publish_line();
  }

  void publish_line() {
    TerminalSession* t = top();
    tty::set_line_open(column != 0 && !(t && t->renderer.drawn()));
  }

  void size(int& cols, int& rows) { tty::size(out_fd, cols, rows); }

  // The terminal mode and the reader follow from what is going on.
  void apply_mode() {
    // A suspension hands the terminal back as it was found, whatever waits beneath.
    tty::Mode want = tty::Mode::original;
    if (suspensions == 0 && !stack.empty())
      want = tty::Mode::raw;
    else if (suspensions == 0 && turns > 0)
      want = tty::Mode::quiet;
    if (want != tty::mode()) tty::set_mode(input.native_handle(), want);
    if (listening()) {
      ensure_reader();
    } else {
      boost::system::error_code ignored;
      input.cancel(ignored);
      escape_timer.cancel();
    }
    if (!stack.empty())
      winch.arm(while_alive(&Impl::on_winch));
    else
      winch.disarm();
    // A stop signal while something is drawn erases it first (unless stops were ignored from
    // the start, as whoever started the program chose).
    if (want == tty::Mode::raw && !stops_ignored)
      tstp.arm(while_alive(&Impl::on_tstp));
    else
      tstp.disarm();
    // Only while the terminal is in a mode of ours is there anything to take back.
    if (!stack.empty() || turns > 0)
      cont.arm(while_alive(&Impl::on_cont));
    else
      cont.disarm();
  }

  // Reads what the terminal holds right now, without waiting: keys typed before this moment.
  void drain_input() {
    if (!stack.empty()) {
      // What was read during the turn came before anything read from now on.
      pending.insert(pending.begin(), std::make_move_iterator(typed_in_turn.begin()),
                     std::make_move_iterator(typed_in_turn.end()));
      typed_in_turn.clear();
    }
    if (input_closed || tty::mode() == tty::Mode::original) return;
    if (escape_left && decoder.waiting_for_escape() &&
        std::chrono::steady_clock::now() - *escape_left > ESCAPE_TIMEOUT)
      take(decoder.flush());
    read_available();
    // A lone Escape at the end needs the reader's timer: restart its wait so it sets one.
    if (decoder.waiting_for_escape()) {
      boost::system::error_code ignored;
      input.cancel(ignored);
    }
  }

  // Keys typed while no prompt waited (during a turn, or before a form opened) are held for
  // the next prompt, which gets them before any key typed later.
  void route_keys() {
    TerminalSession* s = top();
    if (s && s->takes_typed_ahead()) {
      pending.insert(pending.begin(), typed_ahead.begin(), typed_ahead.end());
      typed_ahead.clear();
    } else {
      typed_ahead.insert(typed_ahead.end(), pending.begin(), pending.end());
      pending.clear();
    }
  }

  // Erases the top region and puts the cursor back where output goes on.
  void hide_region() {
    TerminalSession* s = top();
    if (!s || !s->renderer.drawn()) return;
    int cols, rows;
    size(cols, rows);
    s->renderer.resized(cols, rows);
    std::string out = s->renderer.erase();
    if (broke_line) {
      int col = column % std::max(cols, 1);
      // A line that filled its last row exactly goes on at the region's top anyway.
      if (col > 0) out += "\x1b[A" + cursor_forward(col);
      broke_line = false;
    }
    write(out);
  }

  // Draws the top session; `render` asks it for a new frame, else the last one is drawn again.
  void draw_top(bool render = true) {
    TerminalSession* s = top();
    if (!s || suspensions > 0) return;
    int cols, rows;
    size(cols, rows);
    std::string out;
    if (!s->renderer.drawn() && column != 0) {
      // The last output line is unfinished: the region starts below it, not over it.
      out += "\r\n";
      broke_line = true;
    }
    if (render || s->frame.lines.empty()) s->frame = s->render(cols, rows);
    out += s->renderer.draw(s->frame, cols, rows);
    write(out);
  }

  void clear_screen() {
    TerminalSession* s = top();
    if (!s) return;
    write(CLEAR_SCREEN);
    s->renderer.forget();
    column = 0;
    broke_line = false;
    line_end_drawn = false;
    draw_top();
  }

  void write_output(std::string_view text, OutputStream stream) {
    if (std::exchange(line_end_drawn, false)) {
      if (text.starts_with("\r\n"))
        text.remove_prefix(2);
      else if (text.starts_with('\n'))
        text.remove_prefix(1);
    }
    // Published before the text goes out: a signal handled once it is on screen must find
    // the line it leaves open.
    column = track_column(column, text);
    publish_line();
    tty::write_all(detail::descriptor(stream), text);
  }

  void print_above(std::string_view text, OutputStream stream) override {
    if (text.empty()) return;
    TerminalSession* s = top();
    bool shown = s && s->renderer.drawn();
    if (shown) hide_region();
    write_output(text, stream);
    if (shown) draw_top(false);
  }

  void push(TerminalSession* s) {
    // A prompt opened while a form is open waits beneath the form, which keeps its drawing
    // and the keys; the prompt is drawn once the form is done.
    if (s->takes_typed_ahead() && top() && !top()->takes_typed_ahead()) {
      auto at = stack.end();
      while (at != stack.begin() && !(*std::prev(at))->takes_typed_ahead()) --at;
      stack.insert(at, s);
      if (input_closed) s->end_of_input();
      return;
    }
    hide_region();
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

  // Takes what the terminal holds now and gives it to the top session only if it is a prompt.
  void settle_typed_keys() {
    drain_input();
    route_keys();
  }

  // Takes a session off the stack; `completed` leaves its final drawing unless it asked to be erased.
  void pop(TerminalSession* s, bool completed) noexcept {
    auto it = std::find(stack.begin(), stack.end(), s);
    if (it == stack.end()) return;
    bool was_top = (it + 1 == stack.end());
    if (was_top) {
      if (completed && !s->erase_when_done && s->renderer.drawn()) {
        int cols, rows;
        size(cols, rows);
        s->renderer.resized(cols, rows);
        std::string out = s->renderer.erase();
        out += as_output(s->final_frame(cols), s->styles);
        write(out);
        line_end_drawn = broke_line;
        column = 0;
        broke_line = false;
      } else {
        hide_region();
      }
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

  void post_process() {
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->process();
    });
  }

  void process() {
    while (!pending.empty()) {
      TerminalSession* s = top();
      if (!s || s->done || suspensions > 0) return;
      Key key = std::move(pending.front());
      pending.pop_front();
      if (key.code == KeyCode::control && key.text == "\x1a") {
        stop_process();
        continue;
      }
      KeyOutcome outcome = s->handle(key);
      if (s->done) {
        // Like the terminal's own interrupt key, Ctrl+C drops what was typed after it.
        if (key.code == KeyCode::ctrl_c) {
          pending.clear();
          tcflush(input.native_handle(), TCIFLUSH);
        }
        return;
      }
      if (outcome == KeyOutcome::redraw) draw_top();
      if (outcome == KeyOutcome::clear_screen) clear_screen();
    }
  }

  void ensure_reader() {
    if (reader_running) return;
    reader_running = true;
    asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
  }

  // Waits for the terminal to have keys, then reads them itself: a session pushed meanwhile
  // takes what was typed before it without a read under way that holds some of it.
  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    constexpr auto readable = asio::posix::descriptor_base::wait_read;
    for (;;) {
      if (!self->listening()) break;
      boost::system::error_code ec;
      if (self->decoder.waiting_for_escape()) {
        self->escape_timer.expires_after(ESCAPE_TIMEOUT);
        // One error code per operation: the loser of the race completes as aborted and must
        // not overwrite the winner's result.
        boost::system::error_code timer_ec;
        auto r = co_await (self->input.async_wait(readable, asio::redirect_error(asio::use_awaitable, ec)) ||
                           self->escape_timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        if (r.index() == 1) {
          if (timer_ec == asio::error::operation_aborted) continue;
          self->take(self->decoder.flush());
          self->process();
          continue;
        }
      } else {
        co_await self->input.async_wait(readable, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::interrupted) continue;
      // The mode changed while the wait came back: what the terminal holds is for the next one.
      if (!ec && !self->listening()) continue;
      if (ec || !self->read_available()) {
        // The terminal is gone: every waiting session ends as at end of input.
        self->input_closed = true;
        for (TerminalSession* s : self->stack)
          if (!s->done) s->end_of_input();
        break;
      }
      self->process();
    }
    if (self->decoder.waiting_for_escape()) self->escape_left = std::chrono::steady_clock::now();
    self->reader_running = false;
  }

  // A signal's handler: runs while the terminal lives.
  std::function<void()> while_alive(void (Impl::*on_signal)()) {
    return [weak = weak_from_this(), on_signal] {
      if (auto self = weak.lock()) ((*self).*on_signal)();
    };
  }

  // The new width wraps the region differently: draw it again from its top.
  void on_winch() {
    TerminalSession* s = top();
    if (s && s->renderer.drawn()) draw_top();
  }

  // Ctrl+Z, which raw mode reads as a key: stop as any terminal program does, with the
  // terminal given back clean, and take it again once continued.
  void stop_process() {
    give_terminal_back();
    // The region is drawn again here once the stop returns, not by the continue signal.
    own_stop.prepare();
    job_control::OwnStop::stop();
    take_terminal_again(true);
  }

  // Before a stop: the region erased, an unfinished line ended, the shell's own mode back.
  void give_terminal_back() {
    hide_region();
    if (column != 0) write("\r\n");
    tty::set_mode(input.native_handle(), tty::Mode::original);
  }

  // After a stop: the shell ended its lines when it took the terminal and when it gave it
  // back. A region that was not erased before the stop is drawn anew where the cursor is.
  void take_terminal_again(bool erased) {
    column = 0;
    broke_line = false;
    if (!erased)
      if (TerminalSession* s = top()) s->renderer.forget();
    apply_mode();
    draw_top(erased);
  }

  // A stop signal from outside while the region is drawn (a kill, or a stop of the whole job
  // under a wrapper script): the region is erased and the terminal given back before the stop,
  // as for Ctrl+Z, or the continue would leave the old drawing above the new one.
  void on_tstp() {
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
  void on_cont() {
    tty::reapply();
    if (own_stop.continued_from_own_stop()) return;
    TerminalSession* s = top();
    if (s && s->renderer.drawn() && suspensions == 0) {
      // The shell left the cursor at the start of a line of its own.
      s->renderer.forget();
      column = 0;
      broke_line = false;
      draw_top(false);
    }
  }

  void begin_suspension() {
    if (suspensions++ > 0) return;
    // Keys already typed stay with the session beneath (or the next prompt); the cooked read
    // gets only new ones.
    drain_input();
    hide_region();
    if (column != 0) {
      write("\r\n");
      column = 0;
    }
    apply_mode();
  }

  void end_suspension() noexcept {
    if (suspensions == 0 || --suspensions > 0) return;
    // The cooked read ended with the user's Enter, which the terminal echoed as a line end.
    column = 0;
    broke_line = false;
    apply_mode();
    draw_top();
    post_process();
  }

  void begin_turn() {
    ++turns;
    apply_mode();
  }

  void end_turn() noexcept {
    if (turns == 0) return;
    --turns;
    // Keys read during the turn wait for the next prompt.
    apply_mode();
  }

  void interrupted() {
    // A session on the stack reads in raw mode, where Ctrl+C is a key: this signal came from
    // elsewhere and no typed key goes with it.
    if (!stack.empty()) return;
    typed_in_turn.clear();
    decoder = KeyDecoder();
  }
};

namespace {

// Keeps a session on the stack for exactly as long as its coroutine waits, whatever ends it.
struct StackGuard {
  StackGuard(Terminal::Impl& impl, TerminalSession& s) : impl(impl), session(s) { impl.push(&session); }
  ~StackGuard() { impl.pop(&session, completed); }
  Terminal::Impl& impl;
  TerminalSession& session;
  bool completed = false;
};

}  // namespace

bool terminal_available() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::isatty(fd);
  ::close(fd);
  return ok;
}

Terminal::Terminal(asio::any_io_executor executor, Output& output) : output_(output) {
  int read_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (read_fd < 0 || !::isatty(read_fd)) {
    if (read_fd >= 0) ::close(read_fd);
    throw TerminalUnavailable("no controlling terminal");
  }
  // A second descriptor for drawing: the reading one is non-blocking, and drawing must not be.
  int write_fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (write_fd < 0) {
    ::close(read_fd);
    throw TerminalUnavailable("no controlling terminal");
  }
  impl_ = std::make_shared<Impl>(std::move(executor), read_fd, write_fd);
  output_.attach(impl_);
}

std::shared_ptr<Terminal> Terminal::open(asio::any_io_executor executor, Output& output) {
  try {
    return std::make_shared<Terminal>(std::move(executor), output);
  } catch (const TerminalUnavailable&) {
  } catch (const boost::system::system_error&) {
    // A descriptor the event loop cannot watch is no terminal to draw on either.
  }
  return nullptr;
}

Terminal::~Terminal() {
  output_.detach(impl_.get());
  for (TerminalSession* s : impl_->stack)
    if (!s->done) s->end_of_input();
  if (tty::mode() != tty::Mode::original) tty::set_mode(impl_->input.native_handle(), tty::Mode::original);
  boost::system::error_code ignored;
  impl_->input.cancel(ignored);
  impl_->escape_timer.cancel();
  impl_->winch.disarm();
  impl_->cont.disarm();
  impl_->tstp.disarm();
}

asio::awaitable<std::optional<std::string>> Terminal::read_line(PromptOptions options) {
  auto impl = impl_;
  bool use_history = options.use_history;
  LineSession session(impl->executor, std::move(options), use_history ? impl->history : std::vector<std::string>{});
  session.editor.set_kill_buffer(impl->killed);
  {
    StackGuard guard(*impl, session);
    co_await session.done_event.wait();
    guard.completed = true;
  }
  impl->killed = session.editor.kill_buffer();
  if (session.interrupted) throw Interrupted();
  if (use_history && session.result) add_to_history(impl->history, *session.result);
  co_return session.result;
}

asio::awaitable<bool> Terminal::run_form(FormSpec form) {
  auto impl = impl_;
  FormSession session(impl->executor, std::move(form));
  {
    StackGuard guard(*impl, session);
    co_await session.done_event.wait();
    guard.completed = session.finished;
  }
  co_return session.finished;
}

void Terminal::print_above(std::string_view text, OutputStream stream) { impl_->print_above(text, stream); }

bool Terminal::active() const { return !impl_->stack.empty(); }

Terminal::Scope Terminal::suspend() {
  impl_->begin_suspension();
  return Scope(impl_, &Impl::end_suspension);
}

Terminal::Scope Terminal::begin_turn() {
  impl_->begin_turn();
  return Scope(impl_, &Impl::end_turn);
}

void Terminal::interrupted() { impl_->interrupted(); }

std::size_t Terminal::typed_ahead() const { return impl_->typed_ahead.size() + impl_->typed_in_turn.size(); }

Terminal::Scope::Scope(Scope&& other) noexcept : impl_(std::move(other.impl_)), finish_(other.finish_) {}

Terminal::Scope::~Scope() { end(); }

void Terminal::Scope::end() noexcept {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl_.reset();
  ((*impl).*finish_)();
}

void restore_terminal() noexcept { tty::restore(); }

}  // namespace vornik::terminal
