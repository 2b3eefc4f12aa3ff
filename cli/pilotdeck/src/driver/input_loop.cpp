// Minimal plain-line input loop. The interactive shell replaces it with its own (slash
// commands, line editor); the contract with the driver stays the one in input_loop.hpp.
#include "driver/input_loop.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/console_env.hpp"
#include "runtime/turn_completion.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

struct LineSlot {
  explicit LineSlot(asio::any_io_executor ex) : ready(std::move(ex)) {}
  std::optional<std::string> line;
  std::exception_ptr error;
  vornik::async::Event ready;
};

}  // namespace

asio::awaitable<std::optional<std::string>> read_plain_line(std::string prompt, std::optional<std::string> placeholder) {
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<LineSlot>(executor);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // A thread of its own rather than the worker pool: a read that never ends must not keep
  // the pool from shutting down.
  std::thread reader([slot, executor, prompt = std::move(prompt), placeholder = std::move(placeholder)] {
    try {
      std::optional<std::string_view> shown;
      if (placeholder) shown = *placeholder;
      slot->line = read_raw_shell_input(prompt, shown);
    } catch (const EndOfInputError&) {
      slot->line.reset();
    } catch (...) {
      slot->error = std::current_exception();
    }
    asio::post(executor, [slot] { slot->ready.set(); });
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reader.detach();
  co_await slot->ready.wait();
  if (slot->error) std::rethrow_exception(slot->error);
  co_return slot->line;
}

asio::awaitable<bool> send_shell_query(std::shared_ptr<RunState> state, std::string line) {
  RunState& s = *state;
  s.query_complete_event.clear();
  std::vector<cargate::AttachmentRecord> attachments;
  std::string upload_failure;
  try {
    auto op = s.build_query_attachments();
    attachments = co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    upload_failure = failure_text(e);
  } catch (const std::exception& e) {
    upload_failure = failure_text(e);
  }
  if (!upload_failure.empty()) {
    s.console->print("[red]failed to upload attachments:[/red] " + console::escape_markup(upload_failure));
    co_return false;
  }
  s.renderer->reset_turn_state();
  std::optional<Json> attachment_list = Json(attachments);
  std::optional<Json> config;
  if (s.cfg.config_payload.is_object()) config = s.cfg.config_payload;
  std::optional<std::string> scenario;
  if (!s.cfg.scenario.empty()) scenario = s.cfg.scenario;
  auto send = s.client->send_query(line, attachment_list, scenario, config, s.args.system_prompt, s.cfg.language);
  co_await std::move(send);
  s.turn_in_progress = true;
  s.pending_attachments.clear();
  auto wait = wait_for_interactive_turn_completion(s.query_complete_event, s.stop_event);
  co_await std::move(wait);
  s.renderer->stop_thinking_status();
  co_return true;
}

asio::awaitable<void> input_loop(std::shared_ptr<RunState> state) {
  RunState& s = *state;
  for (;;) {
    if (s.stop_event.is_set()) co_return;
    s.renderer->stop_thinking_status();
    auto read = read_plain_line("\n> ", build_interactive_placeholder());
    std::optional<std::string> raw = co_await std::move(read);
    if (!raw) {
      s.stop_event.set();
      co_return;
    }
    std::string line = trim(*raw);
    if (line.empty()) continue;
    if (line == "/exit" || line == "/quit") {
      s.stop_event.set();
      co_return;
    }
    auto op = send_shell_query(state, line);
    co_await std::move(op);
  }
}

}  // namespace vornik::pilotdeck
