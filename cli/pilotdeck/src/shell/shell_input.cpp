#include "shell/shell_input.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <mutex>
#include <iostream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async.hpp"
#include "platform/console_io.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

// Hand-over between the reading thread and the loop. The awaiting side marks the state
// abandoned under the lock before its frame (and with it, possibly, the loop) goes away,
// so the thread never posts to a dead executor.
struct PlainRead {
  explicit PlainRead(const asio::any_io_executor& ex) : executor(ex), done(ex) {}
  asio::any_io_executor executor;
  async::Event done;  // touched on the loop only
  std::mutex mutex;
  bool abandoned = false;
  std::optional<std::string> line;
  std::exception_ptr error;
};

}  // namespace

asio::awaitable<std::string> read_raw_shell_input_async(std::string prompt, std::optional<std::string> placeholder) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<PlainRead>(executor);
  // The thread inherits the mask: SIGINT must reach the loop's handler, never break the read.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread reader([state, prompt = std::move(prompt), placeholder = std::move(placeholder)] {
    std::optional<std::string> line;
    std::exception_ptr error;
    try {
      std::optional<std::string_view> ph;
      if (placeholder) ph = *placeholder;
      line = read_raw_shell_input(std::cin, std::cout, prompt, ph);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    if (state->abandoned) return;
    asio::post(state->executor, [state, line = std::move(line), error]() mutable {
      state->line = std::move(line);
      state->error = error;
      state->done.set();
    });
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reader.detach();
  struct Abandon {
    std::shared_ptr<PlainRead> state;
    ~Abandon() {
      std::lock_guard lock(state->mutex);
      state->abandoned = true;
    }
  } abandon{state};
  co_await state->done.wait();
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->line);
}

asio::awaitable<std::string> InteractiveShellInput::read_line(InteractivePromptState state) {
  if (!terminal_) {
    std::string prompt = "\n> ";
    std::optional<std::string> placeholder = build_interactive_placeholder();
    co_return co_await read_raw_shell_input_async(prompt, placeholder);
  }
  auto terminal = terminal_;
  auto options = build_prompt_options(state);
  auto op = terminal->read_line(std::move(options));
  std::optional<std::string> line = co_await std::move(op);
  if (!line) throw EndOfInputError();
  co_return std::move(*line);
}

}  // namespace vornik::pilotdeck
