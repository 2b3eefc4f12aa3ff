// The one reader of the terminal's keys: it runs on the loop while a session waits or a turn
// reads its keys, and hands what it decodes to the type-ahead.
#include <cerrno>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "terminal_impl.hpp"
#include "tty.hpp"

namespace vornik::terminal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long an Escape byte waits for the rest of a sequence before it counts as the Escape key.
constexpr auto ESCAPE_TIMEOUT = std::chrono::milliseconds(50);

}  // namespace

// Decoded keys go to the top session, or wait for the next one.
void Terminal::Impl::take(std::vector<Key> decoded) { keys.take(std::move(decoded), !stack.empty()); }

// Reads what the terminal holds now, without waiting; false once the terminal is gone.
bool Terminal::Impl::read_available() {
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

// Reads what the terminal holds right now, without waiting: keys typed before this moment.
void Terminal::Impl::drain_input() {
  if (!stack.empty()) keys.turn_keys_first();
  if (input_closed || tty::mode() == tty::Mode::original) return;
  if (escape_left && decoder.waiting_for_escape() && std::chrono::steady_clock::now() - *escape_left > ESCAPE_TIMEOUT)
    take(decoder.flush());
  read_available();
  // A lone Escape at the end needs the reader's timer: restart its wait so it sets one.
  if (decoder.waiting_for_escape()) {
    boost::system::error_code ignored;
    input.cancel(ignored);
  }
}

// Takes what the terminal holds now and gives it to the top session only if it is a prompt.
void Terminal::Impl::settle_typed_keys() {
  drain_input();
  route_keys();
}

void Terminal::Impl::ensure_reader() {
  if (reader_running) return;
  reader_running = true;
  asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
}

void Terminal::Impl::stop_reader() {
  boost::system::error_code ignored;
  input.cancel(ignored);
  escape_timer.cancel();
}

// Waits for the terminal to have keys, then reads them itself: a session pushed meanwhile
// takes what was typed before it without a read under way that holds some of it.
asio::awaitable<void> Terminal::Impl::read_loop(std::shared_ptr<Impl> self) {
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

}  // namespace vornik::terminal
