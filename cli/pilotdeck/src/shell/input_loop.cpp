/*
 * Runs an interactive read loop. Each pass waits for the prompt to be ready, reads one line, then
 * runs it as a slash command or sends it as a query with the queued attachments and waits for the
 * turn to complete. stop_event ends the loop, and end of input sets it; Ctrl+C at the read goes to
 * handle_sigint. Errors from a line are shown through the renderer and the loop continues, but
 * cancellation of the coroutine is rethrown.
 */
#include "shell/input_loop.hpp"

#include <exception>

#include <boost/system/system_error.hpp>

#include "config/console_env.hpp"
#include "config/errors.hpp"
#include "driver/run_state.hpp"
#include "runtime/turn_completion.hpp"
#include "shell/shell_text.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

// operation_aborted marks cancellation of this coroutine, which must propagate rather than be
// reported.
bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

enum class ReadOutcome { line, end_of_input, interrupted };

asio::awaitable<ReadOutcome> read_one(InputLoopState& st, std::string& line) {
  // The prompt state is built fresh for each read, so the thread id and attachment count it
  // carries are current.
  InteractivePromptState prompt_state;
  prompt_state.language = st.cfg.language;
  prompt_state.thread_id = st.client.thread_id();
  prompt_state.pending_attachment_count = static_cast<int>(st.pending_attachments.size());
  prompt_state.hide_session_details = st.hide_session_details;
  try {
    // Readers are tried in order: the shell input object, then the plain_reader hook, then raw
    // stdin.
    if (st.shell_input) {
      line = co_await st.shell_input->read_line(prompt_state);
    } else {
      std::string prompt = "\n> ";
      std::string placeholder = build_interactive_placeholder();
      if (st.plain_reader)
        line = co_await st.plain_reader(prompt, placeholder);
      else
        line = co_await read_raw_shell_input_async(prompt, placeholder);
    }
  } catch (const EndOfInputError&) {
    co_return ReadOutcome::end_of_input;
  } catch (const terminal::Interrupted&) {
    co_return ReadOutcome::interrupted;
  }
  co_return ReadOutcome::line;
}

// Sends one query line with the queued attachments; false when the upload failed.
asio::awaitable<bool> send_line(InputLoopState& st, const std::string& line) {
  // Cleared before sending, so a completion left over from an earlier turn cannot end this turn's
  // wait at once.
  st.query_complete_event.clear();
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  try {
    if (st.build_query_attachments) records = co_await st.build_query_attachments();
  } catch (const boost::system::system_error& e) {
    // Cancellation passes through. Any other upload failure is printed and nothing is sent, which
    // leaves the queue intact for the next line.
    if (is_cancellation(e)) throw;
    st.console->print("[red]failed to upload attachments:[/red] " + console::escape_markup(failure_text(e)));
    co_return false;
  } catch (const std::exception& e) {
    st.console->print("[red]failed to upload attachments:[/red] " + console::escape_markup(failure_text(e)));
    co_return false;
  }
  st.renderer.reset_turn_state();
  std::optional<std::string> scenario = st.cfg.scenario;
  std::optional<nlohmann::ordered_json> config = st.cfg.config_payload;
  std::optional<std::string> system_prompt = st.system_prompt;
  std::optional<std::string> language = st.cfg.language;
  co_await st.client.send_query(line, std::move(records), std::move(scenario), std::move(config),
                                std::move(system_prompt), std::move(language));
  st.turn_in_progress = true;
  // The queue is cleared only after the query went out, so a send that throws keeps the
  // attachments.
  st.pending_attachments.clear();
  co_await wait_for_interactive_turn_completion(st.query_complete_event, st.stop_event);
  co_return true;
}

// One pass after the read: a shell command or a query. Failures not settled elsewhere (a
// lost connection under a send, a reconnect that failed) are reported and the shell goes
// on, so the session never stays without a reader while the receive loop reconnects.
asio::awaitable<void> run_line(InputLoopState& st, const std::string& line) {
  std::exception_ptr failure;
  try {
    ShellCommandContext ctx = make_command_context(st);
    bool handled = co_await handle_interactive_command(line, ctx);
    if (!handled) co_await send_line(st, line);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // classify_cli_error supplies the summary, hint and detail, which are shown together with
  // st.debug.
  if (failure) {
    CliErrorInfo info = classify_cli_error(failure);
    st.renderer.render_invocation_error(info.summary, info.hint, info.detail, st.debug);
  }
  // Runs after success and failure alike, so no thinking status outlives the line.
  st.renderer.stop_thinking_status();
}

}  // namespace

// The context's reference members point into `st`, so the context must not outlive the loop state.
ShellCommandContext make_command_context(InputLoopState& st) {
  return ShellCommandContext{
      .console = st.console,
      .renderer = st.renderer,
      .client = st.client,
      .memlog = st.memlog,
      .cfg = st.cfg,
      .hide_session_details = st.hide_session_details,
      .show_shell_banner = st.show_shell_banner,
      .pending_attachments = st.pending_attachments,
      .stop_event = st.stop_event,
      .debug = st.debug,
      .before_reconnect = st.begin_reconnect,
      .rerender_shell_banner_on_reconnect = !st.use_prompt_shell,
      .workers = st.workers,
      .upgrade = st.upgrade,
      .choose_session = st.choose_session,
      .plain_ask = st.plain_ask,
  };
}

asio::awaitable<void> shell_input_loop(InputLoopState& st) {
  for (;;) {
    if (st.stop_event.is_set()) co_return;
    // Only the shell input waits for the prompt-ready signal. Stop is checked again afterwards
    // because it may have been set during that wait.
    if (st.shell_input && !st.prompt_ready_event.is_set()) co_await st.prompt_ready_event.wait();
    if (st.stop_event.is_set()) co_return;
    st.renderer.stop_thinking_status();

    std::string line;
    ReadOutcome outcome = co_await read_one(st, line);
    if (outcome == ReadOutcome::end_of_input) {
      // End of input sets stop_event for everything watching it, then the loop ends.
      st.stop_event.set();
      co_return;
    }
    if (outcome == ReadOutcome::interrupted) {
      // Ctrl+C at the prompt discards the line and reads again.
      if (st.handle_sigint) st.handle_sigint();
      continue;
    }
    std::string trimmed = shell_text::trim(line);
    // Blank and whitespace-only lines are skipped, so they run no command and send no query.
    if (trimmed.empty()) continue;
    co_await run_line(st, trimmed);
  }
}

}  // namespace vornik::pilotdeck
