#include "driver/input_loop.hpp"

#include <common/utf8.hpp>

#include "config/errors.hpp"
#include "driver/task.hpp"
#include "platform/env.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

// From the query's send until its end, and while the prompt is held, the frontend keeps
// typed keys for the next prompt.
struct TurnKeys {
  explicit TurnKeys(Frontend& f) : frontend(f) { frontend.turn_running(true); }
  ~TurnKeys() { frontend.turn_running(false); }
  TurnKeys(const TurnKeys&) = delete;
  TurnKeys& operator=(const TurnKeys&) = delete;
  Frontend& frontend;
};

}  // namespace

asio::awaitable<void> InputLoop::run() {
  for (;;) {
    if (p_.run.stop.is_set()) co_return;
    if (holding_event()) {
      TurnKeys keys(p_.frontend);
      while (vornik::async::Event* held = holding_event()) co_await held->wait();
    }
    if (p_.run.stop.is_set()) co_return;
    p_.run.renderer.stop_thinking_status();

    auto read = p_.frontend.read_line(p_.prompt_state());
    LineRead line = co_await std::move(read);
    if (line.status == LineStatus::end_of_input) {
      p_.run.stop.set();
      co_return;
    }
    if (line.status == LineStatus::interrupted) {
      if (p_.on_interrupt) p_.on_interrupt();
      continue;
    }
    std::string text = trim(line.text);
    if (text.empty()) continue;
    auto op = run_line(std::move(text));
    co_await std::move(op);
  }
}

vornik::async::Event* InputLoop::holding_event() const {
  if (p_.prompt_ready && !p_.prompt_ready->is_set()) return p_.prompt_ready;
  if (p_.no_question && !p_.no_question->is_set()) return p_.no_question;
  return nullptr;
}

// Failures here (a send on a lost connection, a reconnect that failed) are reported and the
// shell goes on: the session never stays without a reader while it reconnects.
asio::awaitable<void> InputLoop::run_line(std::string line) {
  auto op = attempt(command_or_turn(std::move(line)));
  std::exception_ptr failure = co_await std::move(op);
  if (failure && p_.report) p_.report(failure);
  p_.run.renderer.stop_thinking_status();
}

asio::awaitable<void> InputLoop::command_or_turn(std::string line) {
  auto command = p_.frontend.run_command(line);
  if (co_await std::move(command)) co_return;
  // The query goes out as JSON text, where only UTF-8 can go (a file piped in another encoding,
  // say): such a line is refused, and the shell goes on with the next one.
  if (!utf8::is_valid(line))
    throw CliInvocationError(std::string(CATEGORY_CONFIG), "The line is not valid UTF-8 text; it was not sent.",
                             "Type or pipe UTF-8 text (convert other encodings first, for example with iconv).");
  TurnKeys keys(p_.frontend);
  auto turn = p_.turn.run_interactive(std::move(line));
  co_await std::move(turn);
}

}  // namespace vornik::pilotdeck
