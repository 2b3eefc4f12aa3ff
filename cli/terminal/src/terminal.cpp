// The terminal's public face: opening /dev/tty, and prompts and forms run as sessions on its
// stack (the parts are in terminal_impl.hpp).
#include "terminal/terminal.hpp"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "terminal_impl.hpp"
#include "tty.hpp"

namespace vornik::terminal {

namespace asio = boost::asio;
using detail::FormSession;
using detail::LineSession;
using detail::TerminalSession;

namespace {

// Keeps a session on the stack for exactly as long as its coroutine waits, whatever ends it.
struct StackGuard {
  // The destructor pops whether the wait ended normally, threw, or the coroutine frame was
  // destroyed mid-wait. completed stays false unless the caller set it, so in those cases the
  // drawing is hidden rather than left.
  StackGuard(Terminal::Impl& impl, TerminalSession& s) : impl(impl), session(s) { impl.push(&session); }
  ~StackGuard() { impl.pop(&session, completed); }
  Terminal::Impl& impl;
  TerminalSession& session;
  bool completed = false;
};

}  // namespace

// Only checks that a controlling terminal can be opened and is a tty. O_NOCTTY keeps the open from
// making it the controlling terminal, and the descriptor is closed again.
bool terminal_available() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::isatty(fd);
  ::close(fd);
  return ok;
}

Terminal::Terminal(asio::any_io_executor executor, Output& output) : output_(output) {
  // Both failure cases throw the same TerminalUnavailable. A descriptor that opened but is not a
  // tty is closed first.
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
  // Impl is shared so that posted work and signal handlers can hold weak references to it and skip
  // running once it is gone.
  impl_ = std::make_shared<Impl>(std::move(executor), read_fd, write_fd);
  output_.attach(impl_);
}

// Turns any failure to open or watch the terminal into a null pointer, so the caller can fall back
// to plain output.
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
  // Sessions still waiting are ended as if input ended, so their coroutines resume with no result,
  // before the mode is put back and the reader and signals stop.
  for (TerminalSession* s : impl_->stack)
    if (!s->done) s->end_of_input();
  if (tty::mode() != tty::Mode::original) tty::set_mode(impl_->input.native_handle(), tty::Mode::original);
  impl_->stop_reader();
  impl_->disarm_signals();
}

asio::awaitable<std::optional<std::string>> Terminal::read_line(PromptOptions options) {
  // A local copy keeps Impl alive across the suspension even if the Terminal is destroyed
  // meanwhile.
  auto impl = impl_;
  bool use_history = options.use_history;
  LineSession session(impl->executor, std::move(options), use_history ? impl->history : std::vector<std::string>{});
  // The kill buffer is handed from prompt to prompt through impl->killed, so Ctrl+Y brings back a
  // cut made at an earlier prompt.
  session.editor.set_kill_buffer(impl->killed);
  {
    StackGuard guard(*impl, session);
    co_await session.done_event.wait();
    guard.completed = true;
  }
  impl->killed = session.editor.kill_buffer();
  // The kill buffer is saved before the throw. An interrupted line is never added to history.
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

std::size_t Terminal::typed_ahead() const { return impl_->keys.kept(); }

// Moving empties other.impl_, so the moved-from Scope's destructor finishes nothing.
Terminal::Scope::Scope(Scope&& other) noexcept : impl_(std::move(other.impl_)), finish_(other.finish_) {}

Terminal::Scope::~Scope() { end(); }

// impl_ is cleared before the finish call, so a second end() or the destructor after an explicit
// end() does nothing.
void Terminal::Scope::end() noexcept {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl_.reset();
  ((*impl).*finish_)();
}

void restore_terminal() noexcept { tty::restore(); }

}  // namespace vornik::terminal
