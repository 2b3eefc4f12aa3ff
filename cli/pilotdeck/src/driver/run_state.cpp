/*
 * Implements the session's run state and its cancellable tasks, all on one event loop. Task::spawn
 * records any failure other than cancellation and always sets done_event, which join waits on. For
 * history replay, begin_reconnect clears prompt_ready_event and turns live status off;
 * arm_replay_idle_release arms a timer whose expiry calls release_prompt_after_replay, which gives
 * the prompt back.
 */
#include "driver/run_state.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "config/console_env.hpp"
#include "driver/constants.hpp"
#include "shell/shell_input.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  // what() may be empty; then the implementation's name for the dynamic type is used, so the text
  // is never empty.
  return text.empty() ? std::string(typeid(e).name()) : text;
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failure_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

namespace {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    // Only an aborted asio operation counts as cancellation; any other error code or exception
    // type is a real failure.
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Worker threads inherit the creating thread's signal mask: they are made with SIGINT
// blocked so that Ctrl+C always reaches the event loop.
std::unique_ptr<asio::thread_pool> make_worker_pool() {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // Two threads, with the mask restored right after so only the pool's threads keep SIGINT
  // blocked.
  auto pool = std::make_unique<asio::thread_pool>(2);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pool;
}

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Task> Task::spawn(asio::any_io_executor executor, asio::awaitable<void> op) {
  auto task = std::make_shared<Task>(executor);
  // The handler holds the task, so it stays alive until the coroutine ends even if every caller
  // drops it.
  auto on_done = [task](std::exception_ptr e) {
    // done_event is set on every path, so join always returns; a cancellation leaves error null.
    if (e && !is_cancellation(e)) task->error = e;
    task->done_event.set();
  };
  asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(task->signal.slot(), std::move(on_done)));
  return task;
}

void Task::cancel() {
  if (!done()) signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Task::join() { co_await done_event.wait(); }

RunState::RunState(asio::any_io_executor executor, ParsedArgs args_, DriverServices services_)
    : args(std::move(args_)),
      services(std::move(services_)),
      loop(executor),
      pool(make_worker_pool()),
      stop_event(executor),
      query_complete_event(executor),
      prompt_ready_event(executor) {}

RunState::~RunState() {
  // Output stops going through the terminal's router before the state goes away, and a pending
  // idle timer is cancelled.
  if (console) console->clear_output_router();
  if (replay_idle_release_task) replay_idle_release_task->cancel();
}

terminal::Terminal* RunState::ensure_terminal() {
  // The one terminal of the process, shared with the shell's prompt and picker, so that a
  // question form started while the prompt waits stacks on it instead of competing for keys.
  if (!terminal) {
    // With no terminal nothing is cached, so a later call tries again.
    terminal = shared_terminal(loop);
    if (!terminal) return nullptr;
    if (console) route_console_above_terminal(*console);
  }
  return terminal.get();
}

void RunState::emit_session_notice(const std::optional<std::string>& message, bool warning) {
  if (!message || message->empty()) return;
  // insert reports whether the text was new: a notice already shown in this run is dropped,
  // whatever its warning flag.
  if (!emitted_session_notices.insert(*message).second) return;
  renderer->render_session_notice(*message, warning);
}

void RunState::cancel_replay_idle_release() {
  if (replay_idle_release_task) replay_idle_release_task->cancel();
  replay_idle_release_task.reset();
}

void RunState::release_prompt_after_replay() {
  // Held historical asks are flushed, every replay flag and the timestamp are cleared, the prompt
  // is given back and live status returns to the run's base setting.
  renderer->flush_pending_historical_asks();
  history_replay_active = false;
  replay_boundary_pending = false;
  replay_user_visible_seen = false;
  replay_terminal_boundary_seen = false;
  replay_last_message_ts.reset();
  prompt_ready_event.set();
  renderer->set_live_status_enabled(base_live_status_enabled);
}

void RunState::arm_replay_idle_release() {
  if (!history_replay_active) return;
  const double started_at = vornik::async::monotonic_seconds();
  // The stamp ties the timer to this arming: a later call overwrites it, so an earlier timer that
  // still fires finds another value and does nothing.
  replay_last_message_ts = started_at;
  cancel_replay_idle_release();
  // After a user-visible message with no terminal boundary yet, the hard idle period applies;
  // otherwise the ordinary one does.
  const double idle_seconds = (replay_user_visible_seen && !replay_terminal_boundary_seen)
                                  ? PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS
                                  : PROMPT_SHELL_REPLAY_IDLE_SECONDS;
  auto timer = std::make_shared<asio::steady_timer>(loop, vornik::async::seconds(idle_seconds));
  replay_idle_release_task = timer;
  // A timer firing after the state is destroyed finds the weak reference expired; weak_from_this
  // needs the state owned by a shared_ptr.
  std::weak_ptr<RunState> weak = weak_from_this();
  timer->async_wait([weak, started_at](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: ends without a trace
    auto self = weak.lock();
    if (!self || !self->history_replay_active) return;
    // A newer replayed message re-armed the gating, or the replay was released already.
    if (!self->replay_last_message_ts || *self->replay_last_message_ts != started_at) return;
    self->replay_idle_release_task.reset();
    self->release_prompt_after_replay();
  });
}

void RunState::begin_reconnect(bool expect_history) {
  binding_notice_pending = true;
  replay_boundary_pending = expect_history;
  history_replay_active = false;
  replay_user_visible_seen = false;
  replay_terminal_boundary_seen = false;
  replay_last_message_ts.reset();
  // A turn cut by the reconnect counts as over: waiters on query_complete_event go on, while
  // prompt_ready_event holds input until release.
  turn_in_progress = false;
  query_complete_event.set();
  prompt_ready_event.clear();
  cancel_replay_idle_release();
  renderer->stop_thinking_status();
  renderer->begin_historical_replay();
  renderer->set_live_status_enabled(false);
}

namespace {

// Sends one short message in a task nobody awaits; a failure to send is dropped.
template <class Make>
void send_unawaited(const std::shared_ptr<RunState>& state, Make make) {
  // The closure keeps the state alive until the send ends; only std::exception failures are
  // swallowed.
  auto job = [state, make]() -> asio::awaitable<void> {
    try {
      auto op = make(*state->client);
      co_await std::move(op);
    } catch (const std::exception&) {
    }
  };
  asio::co_spawn(state->loop, std::move(job), asio::detached);
}

}  // namespace

void RunState::handle_sigint() {
  renderer->stop_thinking_status();
  const double now = wall_clock_seconds();
  // Presses at wall time 100.0 and 101.5 differ by 1.5, under 2.0, so the second exits; a run's
  // first press compares against 0.0 and never exits.
  if (now - last_sigint_ts < 2.0) {
    print_console_notice(*console, "\nExiting (double Ctrl+C)", "yellow");
    if (client) send_unawaited(shared_from_this(), [](wirelet::AgentWsV3Client& c) { return c.send_terminate(); });
    query_complete_event.set();
    stop_event.set();
    // The process ends shortly whatever the shutdown has reached by then.
    auto timer = std::make_shared<asio::steady_timer>(loop, std::chrono::milliseconds(150));
    timer->async_wait([timer](const boost::system::error_code&) {
      std::fflush(stdout);
      std::fflush(stderr);
      terminal::restore_terminal();
      std::_Exit(0);
    });
    return;
  }
  // Stored before the turn check, so a second press counts even when no turn was running.
  last_sigint_ts = now;
  if (!turn_in_progress) {
    print_console_notice(*console, "\nNo active turn to interrupt. Press Ctrl+C again to exit.", "yellow");
    return;
  }
  print_console_notice(*console, "\nInterrupt sent. Press Ctrl+C again to exit.", "yellow");
  if (client) send_unawaited(shared_from_this(), [](wirelet::AgentWsV3Client& c) { return c.send_interrupt(); });
}

asio::awaitable<std::vector<cargate::AttachmentRecord>> RunState::build_query_attachments() {
  if (pending_attachments.empty()) co_return std::vector<cargate::AttachmentRecord>{};
  // Uploads need the thread id, so the client is asked for it with a limit of 10.0.
  auto wait = client->wait_for_thread_id(10.0);
  std::string thread_id = co_await std::move(wait);
  console->print("[dim]uploading " + std::to_string(pending_attachments.size()) + " attachment(s) via " +
                 console::escape_markup(cfg.file_api_url) + "[/dim]");
  UploadRetryContext context;
  context.pool = pool.get();
  context.cfg = &cfg;
  context.client_config = client_config.get();
  context.login = services.login;
  context.upload = services.upload;
  std::vector<cargate::LocalAttachment> attachments = pending_attachments;
  auto upload = upload_attachments_with_auth_retry(context, thread_id, std::move(attachments), args.debug);
  std::vector<cargate::AttachmentRecord> uploaded = co_await std::move(upload);
  console->print("[green]uploaded " + std::to_string(uploaded.size()) + " attachment(s)[/green]");
  co_return uploaded;
}

AskAnswerOptions RunState::ask_options() const {
  AskAnswerOptions options;
  options.non_interactive = non_interactive;
  // A default answer that is given but empty falls back to DEFAULT_FREEFORM_ANSWER, as does none.
  options.default_freeform_answer =
      (args.default_freeform_answer && !args.default_freeform_answer->empty()) ? *args.default_freeform_answer
                                                                                : std::string(DEFAULT_FREEFORM_ANSWER);
  // Answering output is suppressed only when the run is both non-interactive and plain.
  options.suppress_output = non_interactive && plain_output;
  return options;
}

}  // namespace vornik::pilotdeck
