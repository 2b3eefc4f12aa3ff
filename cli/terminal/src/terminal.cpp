// The Asio side of the terminal layer: the one reader of /dev/tty and the session stack.
#include "terminal/terminal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "tty.hpp"

namespace vornik::terminal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long an Escape byte waits for the rest of a sequence before it counts as the Escape key.
constexpr auto ESCAPE_TIMEOUT = std::chrono::milliseconds(50);

// A prompt or a form that waits for keys.
struct Session {
  explicit Session(const asio::any_io_executor& ex, RegionRenderer r, bool erase)
      : renderer(std::move(r)), erase_when_done(erase), done_event(ex) {}
  virtual ~Session() = default;
  virtual Frame render(int width) = 0;
  virtual Frame final_frame(int width) = 0;
  // Handles one key; true when the region must be drawn again.
  virtual bool handle(const Key& key) = 0;
  // The terminal went away: end as if the input ended.
  virtual void end_of_input() = 0;

  RegionRenderer renderer;
  bool erase_when_done;
  bool done = false;
  async::Event done_event;

  void finish() {
    done = true;
    done_event.set();
  }
};

struct LineSession : Session {
  LineSession(const asio::any_io_executor& ex, PromptOptions options)
      : Session(ex, RegionRenderer(merged(options.style)), false), editor(std::move(options)) {}

  static StyleSheet merged(const StyleSheet& s) {
    StyleSheet out = default_prompt_styles();
    out.merge(s);
    return out;
  }

  Frame render(int width) override { return editor.render(width); }
  Frame final_frame(int) override { return editor.final_frame(); }
  bool handle(const Key& key) override {
    switch (editor.handle(key)) {
      case EditResult::none: return false;
      case EditResult::redraw: return true;
      case EditResult::accept: result = editor.text(); break;
      case EditResult::interrupt: interrupted = true; break;
      case EditResult::end_of_input: result.reset(); break;
    }
    finish();
    return false;
  }
  void end_of_input() override {
    result.reset();
    finish();
  }

  LineEditor editor;
  std::optional<std::string> result;
  bool interrupted = false;
};

struct FormSession : Session {
  FormSession(const asio::any_io_executor& ex, FormSpec f)
      : Session(ex, RegionRenderer(merged(f.style)), f.erase_when_done), form(std::move(f)) {}

  static StyleSheet merged(const StyleSheet& s) {
    StyleSheet out = default_form_styles();
    out.merge(s);
    return out;
  }

  Frame render(int width) override { return render_form(form, width); }
  Frame final_frame(int width) override { return render_form(form, width); }
  bool handle(const Key& key) override {
    FormReply reply = form.on_key ? form.on_key(key) : FormReply::ignore;
    switch (reply) {
      case FormReply::ignore: return false;
      case FormReply::redraw: return true;
      case FormReply::finish: finished = true; break;
      case FormReply::cancel: finished = false; break;
    }
    finish();
    return false;
  }
  void end_of_input() override {
    finished = false;
    finish();
  }

  FormSpec form;
  bool finished = false;
};

Terminal::Impl* g_current = nullptr;

void flush_stdio() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

struct Terminal::Impl : std::enable_shared_from_this<Terminal::Impl> {
  Impl(asio::any_io_executor ex, int read_fd, int write_fd)
      : executor(ex), input(ex, read_fd), out_fd(write_fd), escape_timer(ex) {}

  ~Impl() {
    if (out_fd >= 0) ::close(out_fd);
  }

  asio::any_io_executor executor;
  asio::posix::stream_descriptor input;
  int out_fd;
  asio::steady_timer escape_timer;
  KeyDecoder decoder;
  std::deque<Key> pending;  // keys read but not handled yet (typed ahead of the next prompt)
  std::vector<Session*> stack;
  bool reader_running = false;
  bool input_closed = false;

  Session* top() { return stack.empty() ? nullptr : stack.back(); }

  void write(std::string_view s) {
    if (!s.empty()) tty::write_all(out_fd, s);
  }

  void draw_top() {
    if (Session* s = top()) {
      int cols, rows;
      tty::size(out_fd, cols, rows);
      write(s->renderer.draw(s->render(cols), cols, rows));
    }
  }

  void push(Session* s) {
    if (Session* below = top()) write(below->renderer.erase());
    if (stack.empty()) {
      flush_stdio();
      tty::enter_raw(input.native_handle());
    }
    stack.push_back(s);
    if (input_closed) {
      s->end_of_input();
      return;
    }
    draw_top();
    ensure_reader();
    process();
  }

  // Takes a session off the stack; `completed` leaves its final drawing unless it asked to be erased.
  void pop(Session* s, bool completed) noexcept {
    auto it = std::find(stack.begin(), stack.end(), s);
    if (it == stack.end()) return;
    bool was_top = (it + 1 == stack.end());
    stack.erase(it);
    if (was_top) {
      if (completed && !s->erase_when_done && s->renderer.drawn()) {
        int cols, rows;
        tty::size(out_fd, cols, rows);
        write(s->renderer.draw(s->final_frame(cols), cols, rows));
        write(s->renderer.leave());
      } else {
        write(s->renderer.erase());
      }
    } else {
      write(s->renderer.erase());
    }
    if (stack.empty()) {
      tty::leave_raw();
      boost::system::error_code ignored;
      input.cancel(ignored);
      escape_timer.cancel();
    } else if (was_top) {
      draw_top();
      // Keys typed ahead belong to the session that now owns the terminal.
      asio::post(executor, [self = shared_from_this()] { self->process(); });
    }
  }

  void process() {
    while (!pending.empty()) {
      Session* s = top();
      if (!s || s->done) return;
      Key key = std::move(pending.front());
      pending.pop_front();
      if (s->handle(key) && !s->done) draw_top();
    }
  }

  void ensure_reader() {
    if (reader_running) return;
    reader_running = true;
    asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    char buf[1024];
    while (!self->stack.empty()) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (self->decoder.waiting_for_escape()) {
        self->escape_timer.expires_after(ESCAPE_TIMEOUT);
        // One error code per operation: the loser of the race completes as aborted and must
        // not overwrite the winner's result.
        boost::system::error_code timer_ec;
        auto r = co_await (
            self->input.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)) ||
            self->escape_timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        if (r.index() == 1) {
          if (timer_ec == asio::error::operation_aborted) continue;
          for (auto& k : self->decoder.flush()) self->pending.push_back(std::move(k));
          self->process();
          continue;
        }
        n = std::get<0>(r);
      } else {
        n = co_await self->input.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == asio::error::operation_aborted) continue;
      if (ec == asio::error::interrupted || ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || n == 0) {
        // The terminal is gone: every waiting session ends as at end of input.
        self->input_closed = true;
        for (Session* s : self->stack)
          if (!s->done) s->end_of_input();
        break;
      }
      for (auto& k : self->decoder.feed(std::string_view(buf, n))) self->pending.push_back(std::move(k));
      self->process();
    }
    self->reader_running = false;
  }

  void print_above(std::string_view text) {
    Session* s = top();
    if (!s) {
      flush_stdio();
      tty::write_all(STDOUT_FILENO, text);
      return;
    }
    write(s->renderer.erase());
    flush_stdio();
    tty::write_all(STDOUT_FILENO, text);
    if (!text.empty() && text.back() != '\n') tty::write_all(STDOUT_FILENO, "\n");
    draw_top();
  }
};

namespace {

// Keeps a session on the stack for exactly as long as its coroutine waits, whatever ends it.
struct StackGuard {
  StackGuard(Terminal::Impl& impl, Session& s) : impl(impl), session(s) { impl.push(&session); }
  ~StackGuard() { impl.pop(&session, completed); }
  Terminal::Impl& impl;
  Session& session;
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

Terminal::Terminal(asio::any_io_executor executor) {
  int read_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (read_fd < 0 || !::isatty(read_fd)) {
    if (read_fd >= 0) ::close(read_fd);
    throw TerminalUnavailable("no controlling terminal");
  }
  // A second descriptor for drawing: Asio makes its own one non-blocking, and drawing must not be.
  int write_fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (write_fd < 0) {
    ::close(read_fd);
    throw TerminalUnavailable("no controlling terminal");
  }
  impl_ = std::make_shared<Impl>(std::move(executor), read_fd, write_fd);
  g_current = impl_.get();
}

Terminal::~Terminal() {
  if (g_current == impl_.get()) g_current = nullptr;
  for (Session* s : impl_->stack)
    if (!s->done) s->end_of_input();
  if (!impl_->stack.empty()) tty::leave_raw();
  boost::system::error_code ignored;
  impl_->input.cancel(ignored);
  impl_->escape_timer.cancel();
}

asio::awaitable<std::optional<std::string>> Terminal::read_line(PromptOptions options) {
  auto impl = impl_;
  LineSession session(impl->executor, std::move(options));
  {
    StackGuard guard(*impl, session);
    co_await session.done_event.wait();
    guard.completed = true;
  }
  if (session.interrupted) throw Interrupted();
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

void Terminal::print_above(std::string_view text) { impl_->print_above(text); }

bool Terminal::active() const { return !impl_->stack.empty(); }

void print_above(std::string_view text) {
  if (g_current) {
    g_current->print_above(text);
    return;
  }
  flush_stdio();
  tty::write_all(STDOUT_FILENO, text);
}

}  // namespace vornik::terminal
