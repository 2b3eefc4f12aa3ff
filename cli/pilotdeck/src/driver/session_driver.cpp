/*
 * Runs one agent session and turns its outcome into an exit status. run_cli builds a shared
 * RunState and calls run_session. run_session loads settings, picks the run modes, connects
 * (retrying once after a token refresh), then hands off to the one-shot or the interactive road,
 * and always runs shutdown afterwards. receive_loop drains the client's incoming queue; it tracks
 * history replay, turn completion and activity in RunState, renders each message, answers the
 * agent's questions, and handles a lost connection. Early exits travel as RunExit exceptions that
 * run_cli catches, and a SIGINT handler re-arms itself for as long as the state lives.
 */
#include "driver/session_driver.hpp"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/console_env.hpp"
#include "config/errors.hpp"
#include "config/run_modes.hpp"
#include "driver/constants.hpp"
#include "driver/input_loop.hpp"
#include "driver/shell_utils.hpp"
#include "runtime/message_types.hpp"
#include "runtime/notices.hpp"
#include "runtime/self_upgrade.hpp"
#include "runtime/turn_completion.hpp"
#include "shell/shell_text.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;
using console::escape_markup;

// Example: with no --attachment and --attachments "a,,b", the first pass finds the comma at 0 and
// adds "a". The rest ",b" gives an empty entry, which is dropped. The last pass finds no comma,
// adds "b" and stops.
std::vector<std::string> collect_attachment_paths(const ParsedArgs& args) {
  std::vector<std::string> paths;
  if (args.attachment)
    for (const auto& p : *args.attachment) paths.push_back(p);
  if (args.attachments) {
    std::string_view rest = *args.attachments;
    for (;;) {
      auto comma = rest.find(',');
      // substr(0, npos) takes the whole remainder, so the last entry is handled in the same pass
      // just before the break.
      std::string entry = trim(rest.substr(0, comma));
      if (!entry.empty()) paths.push_back(std::move(entry));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return paths;
}

// The token placeholder is always appended, so the query is never empty and always ends with it.
// Every piece is escaped because the line goes through the console's markup inside the dim tag.
std::string build_debug_line(const RuntimeDefaults& cfg) {
  const std::string thread_id = cfg.thread_id.value_or("");
  const std::string user_id = cfg.user_id.value_or("");
  std::vector<std::string> parts;
  if (!thread_id.empty()) parts.push_back("thread_id=" + thread_id);
  if (cfg.language && !cfg.language->empty()) parts.push_back("User_language=" + *cfg.language);
  parts.push_back("userToken=\u2026");
  std::string query;
  for (const auto& p : parts) {
    if (!query.empty()) query += '&';
    query += p;
  }
  // All trailing slashes are stripped, so "/" is written exactly once before the user id, however
  // many slashes the URL ended with.
  std::string url = cfg.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return "[dim]debug: session_id=" + escape_markup(thread_id) + "  user_id=" + escape_markup(user_id) +
         "\n  ws_url: " + escape_markup(url) + "/" + escape_markup(user_id) + "?" + escape_markup(query) + "[/dim]";
}

namespace {

// Writes straight to standard error instead of the console, so it bypasses the renderer and
// plain-output mode.
void warn_store_failure(const std::exception& e) {
  std::cerr << "vornik: warning: the saved sessions were not updated: " << e.what() << std::endl;
}

// Only a boost system_error carrying operation_aborted counts. Callers rethrow these, so
// cancelling a task unwinds it instead of being reported as a failure.
bool is_cancellation(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return se->code() == asio::error::operation_aborted;
  return false;
}

void report_error(renderer::StreamRenderer& renderer, const CliErrorInfo& info, bool debug) {
  renderer.render_invocation_error(info.summary, info.hint, info.detail, debug);
}

std::unique_ptr<renderer::StreamRenderer> make_renderer(const std::shared_ptr<console::Console>& console,
                                                        bool plain_output, bool sticky_plan) {
  renderer::StreamRendererOptions options;
  options.console = console;
  options.plain_output = plain_output;
  // Plain output selects the IM render profile; otherwise the terminal profile is used.
  options.render_profile = std::string(plain_output ? renderer::RENDER_PROFILE_IM : renderer::RENDER_PROFILE_TERMINAL);
  options.sticky_collection_plan_live = sticky_plan;
  return std::make_unique<renderer::StreamRenderer>(std::move(options));
}

// Gives an empty string when the working directory cannot be read, instead of throwing.
std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Lets an empty scenario be passed on as "no scenario" rather than as an empty value.
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// ---- receive loop pieces ----

void bind_thread(RunState& s, const Json& msg) {
  // With no binding update in the message, nothing below runs, including the saved-session write.
  std::optional<wirelet::SessionBindingUpdate> binding = s.client->apply_metadata(msg);
  if (!binding) return;
  s.renderer->set_artifact_thread_hint(binding->active_thread_id);
  // The binding notice is shown for the first binding only; the flag is cleared here, and also
  // when resume_complete arrives.
  if (s.binding_notice_pending) {
    s.emit_session_notice(build_session_binding_notice(*binding), binding->server_overrode_requested_thread);
    s.binding_notice_pending = false;
  }
  const std::optional<bool> is_new = binding->is_new;
  // is_new is optional, and nullopt matches neither == false nor == true. Example: with a boundary
  // pending, no replay running and is_new unset, the third branch runs and releases the prompt.
  // Only an explicit false (an existing thread) starts replay mode, which holds the prompt and
  // turns live status off.
  if (s.replay_boundary_pending && is_new == false) {
    s.history_replay_active = true;
    s.replay_user_visible_seen = false;
    s.replay_terminal_boundary_seen = false;
    s.prompt_ready_event.clear();
    s.renderer->set_live_status_enabled(false);
    // A thread with no history to replay and a server that sends no "resume_complete" would
    // otherwise hold the prompt for good: the quiet period starts with the binding.
    s.arm_replay_idle_release();
  } else if (s.replay_boundary_pending && s.history_replay_active) {
    // A pending boundary while replay is already running is released only by a thread the server
    // reports as new; otherwise replay continues until resume_complete or the idle release.
    if (is_new == true) {
      s.cancel_replay_idle_release();
      s.release_prompt_after_replay();
    }
  } else if (s.replay_boundary_pending) {
    s.cancel_replay_idle_release();
    s.release_prompt_after_replay();
  } else if (s.history_replay_active && is_new == true) {
    s.cancel_replay_idle_release();
    s.release_prompt_after_replay();
  } else if (!s.history_replay_active && !s.prompt_ready_event.is_set()) {
    // Held without a boundary (a reconnect to a fresh thread): no history will follow, and
    // the server need not send "resume_complete", so the binding itself gives the prompt back.
    s.cancel_replay_idle_release();
    s.release_prompt_after_replay();
  }
  // Runs on every binding update, so a rebind after a reconnect refreshes the same saved record.
  try {
    memlog::SessionUpsert record;
    record.thread_id = binding->active_thread_id;
    record.endpoint = s.cfg.url;
    record.user_id = s.cfg.user_id.value_or("");
    record.language = s.cfg.language;
    record.cwd = s.workspace_cwd;
    record.branch = s.workspace_branch;
    s.memlog->upsert_session(record);
  } catch (const std::exception& e) {
    // A record the store cannot take is skipped; the session goes on, but the user must know
    // the thread will be missing from /resume. Standard error keeps stdout's report lines clean.
    warn_store_failure(e);
  }
}

// Falls back to the fixed text both when the key is missing and when its value renders as empty
// text.
std::string connection_error_detail(const Json& msg) {
  auto it = msg.find("error_message");
  if (it == msg.end()) return "connection error";
  std::string text = shell_text::to_text_or_empty(*it);
  return text.empty() ? std::string("connection error") : text;
}

// Compared after lowercasing, so "IDLE" also counts. A missing state gives an empty string and
// never counts as idle.
bool turn_state_is_idle(const Json& msg) {
  std::string state;
  if (auto it = msg.find("state"); it != msg.end()) state = shell_text::to_text(*it);
  return shell_text::ascii_lower(state) == "idle";
}

// The loss of the connection: token refresh, counted reconnect, or the report that ends the
// session. True when the loop goes on.
asio::awaitable<bool> handle_connection_loss(std::shared_ptr<RunState> state, const Json& msg) {
  // The turn is marked finished first, whatever the outcome, so a one-shot wait or the prompt is
  // not left on a turn that may never complete.
  RunState& s = *state;
  s.turn_in_progress = false;
  const std::string detail = connection_error_detail(msg);
  bool reconnected = false;
  // An auth-looking error gets one token refresh and one immediate reconnect, with no pause and
  // without using a counted attempt. When no token comes back, it goes straight to the final
  // report.
  if (looks_like_auth_error(detail)) {
    std::optional<std::string> token;
    try {
      token = try_refresh_token(s.cfg, *s.services.login);
    } catch (const std::exception&) {
      token.reset();  // a failed refresh gives no token
    }
    if (token) {
      store_refreshed_token(s.cfg, *s.client_config, *token);
      try {
        s.begin_reconnect(s.cfg.explicit_thread_id);
        auto op = s.client->reconnect();
        co_await std::move(op);
        s.reconnect_attempt = 0;
        reconnected = true;
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
      }
    }
  } else if (s.reconnect_attempt < s.client->config().reconnect_attempts) {
    const int n = ++s.reconnect_attempt;
    const double backoff = s.client->config().reconnect_backoff_seconds * std::pow(2.0, n - 1);
    print_console_notice(*s.console,
                         "\nConnection lost. Reconnecting (attempt " + std::to_string(n) + "/" +
                             std::to_string(s.client->config().reconnect_attempts) + ")...",
                         "yellow");
    // Before the pause, so the prompt holds input until the new connection is bound.
    s.begin_reconnect(true);
    auto pause = vornik::async::sleep_for(vornik::async::seconds(backoff));
    co_await std::move(pause);
    // A reconnect that throws falls through to the report and ends the session. The count
    // therefore limits losses that follow each other with no other message in between.
    try {
      auto op = s.client->reconnect();
      co_await std::move(op);
      reconnected = true;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
    }
  }
  // Setting stop_event lets interactive_road return, and tells one_shot_road that the loss was
  // already reported.
  if (reconnected) co_return true;
  // The report always describes the connection error itself.
  std::runtime_error failure(detail);
  report_error(*s.renderer, classify_cli_error(failure, true), s.args.debug);
  s.stop_event.set();
  co_return false;
}

}  // namespace

// stop_event is checked only before each pop. Since pop waits with no limit, stopping a blocked
// loop depends on shutdown cancelling its task. Messages that are not JSON objects are dropped
// without any notice.
asio::awaitable<void> receive_loop(std::shared_ptr<RunState> state) {
  RunState& s = *state;
  for (;;) {
    if (s.stop_event.is_set()) co_return;
    auto next = s.client->incoming_queue().pop();
    Json msg = co_await std::move(next);
    if (!msg.is_object()) continue;
    std::string type;
    bool has_type = false;
    if (auto it = msg.find("type"); it != msg.end() && it->is_string()) {
      type = it->get<std::string>();
      has_type = true;
    }
    // Any other message, including one with no type, shows the connection is working again and
    // restores the full reconnect budget.
    if (!has_type || type != "_connection_error") s.reconnect_attempt = 0;

    if (has_type && type == "metadata") {
      bind_thread(s, msg);
      continue;
    }
    if (has_type && type == "config") {
      // A drift notice is emitted only when the user asked for a specific thread. Config messages
      // are not rendered.
      if (s.cfg.explicit_thread_id) {
        s.emit_session_notice(build_resume_drift_notice(msg, non_empty(s.cfg.scenario), s.cfg.language,
                                                        s.cfg.config_payload),
                              true);
      }
      continue;
    }
    // There is no continue here: the topic message is also rendered and counted below after its
    // title is saved.
    if (has_type && type == "topic_message") {
      std::string title = extract_topic_message_title(msg);
      std::string thread_id = s.client->thread_id();
      if (!title.empty() && !thread_id.empty()) {
        try {
          s.memlog->update_conversation(thread_id, title);
        } catch (const std::exception& e) {
          warn_store_failure(e);
        }
      }
    }

    const bool is_terminal = has_type && TERMINAL_MESSAGE_TYPES.contains(type);
    // resume_complete is treated as live even during replay. Each historical message re-arms the
    // idle release, so replay ends after a quiet period even if the server never sends
    // resume_complete.
    const bool historical = s.history_replay_active && type != "resume_complete";
    const bool visible = message_is_user_visible_output(msg, s.plain_output);
    if (historical) {
      if (visible) s.replay_user_visible_seen = true;
      if (is_terminal) s.replay_terminal_boundary_seen = true;
      s.arm_replay_idle_release();
    } else {
      // Only live messages set these flags and the activity time, so replayed history never counts
      // as output or activity for the current turn.
      if (message_counts_as_completion_activity(msg, s.plain_output)) {
        s.saw_completion_activity = true;
        s.last_activity_ts = vornik::async::monotonic_seconds();
      }
      if (visible) s.saw_user_visible_output = true;
    }

    std::optional<renderer::AskPromptRequest> ask;
    try {
      // A message that fails to render is reported, and no question is asked for it; the loop
      // continues.
      ask = s.renderer->render_message(msg, historical);
    } catch (const std::exception& e) {
      print_console_notice(*s.console, "failed to render a message: " + failure_text(e), "red");
    }
    // Questions found in replayed history are displayed but never answered again.
    if (ask && !historical) {
      std::string failed;
      try {
        AskAnswerOptions options = s.ask_options();
        auto op = prompt_and_answer(*s.console, *ask, *s.client, options, s.services.ask_ui);
        co_await std::move(op);
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failed = failure_text(e);
      }
      // The turn goes on (or ends through the connection error that follows).
      if (!failed.empty()) print_console_notice(*s.console, "failed to answer the agent's question: " + failed, "red");
    }

    // Ending replay here also drops a binding notice that has not been shown yet.
    if (has_type && type == "resume_complete") {
      s.cancel_replay_idle_release();
      s.release_prompt_after_replay();
      s.binding_notice_pending = false;
    }
    if (is_terminal) {
      // The loss must be recorded before turn_in_progress is cleared on the next line, because the
      // check depends on it. one_shot_road reads it to fail a completed wait.
      if (type == "_connection_error" && s.turn_in_progress) s.turn_lost_connection = connection_error_detail(msg);
      s.turn_in_progress = false;
      s.query_complete_event.set();
    }
    // An idle turn_state ends the wait in the same way as a terminal message, even when no
    // terminal message arrives.
    if (has_type && type == "turn_state" && turn_state_is_idle(msg)) {
      s.turn_in_progress = false;
      s.query_complete_event.set();
    }
    if (has_type && type == "_connection_error") {
      auto loss = handle_connection_loss(state, msg);
      bool go_on = co_await std::move(loss);
      if (!go_on) co_return;
    }
  }
}

namespace {

// ---- start-up, roads and shutdown ----

// The failure of one connection attempt, null when it stood; a cancellation passes on.
asio::awaitable<std::exception_ptr> try_connect(RunState& s) {
  // Returns the exception instead of throwing it, so the caller can decide whether to refresh the
  // token and retry.
  std::exception_ptr failure;
  try {
    auto op = s.client->connect();
    co_await std::move(op);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = std::current_exception();
  }
  co_return failure;
}

// At most two attempts are made, and the second only after an auth-looking failure that yields a
// fresh token. When the retry fails, the error shown is the retry's. The thrown RunExit(1) happens
// before the hand-off, so shutdown does not run for it.
asio::awaitable<void> connect_with_refresh(RunState& s) {
  auto attempt = try_connect(s);
  const std::exception_ptr first = co_await std::move(attempt);
  if (!first) co_return;
  const std::string detail = failure_text(first);
  std::optional<std::string> token;
  if (looks_like_auth_error(detail)) {
    try {
      token = try_refresh_token(s.cfg, *s.services.login);
    } catch (const std::exception&) {
      token.reset();
    }
  }
  std::exception_ptr failure = first;
  if (token) {
    store_refreshed_token(s.cfg, *s.client_config, *token);
    auto retry = try_connect(s);
    failure = co_await std::move(retry);
    if (!failure) co_return;
  }
  report_error(*s.renderer, classify_cli_error(failure, true), s.args.debug);
  throw RunExit(1);
}

asio::awaitable<void> one_shot_road(std::shared_ptr<RunState> state) {
  RunState& s = *state;
  // The receive loop starts before the upload and the send, and the completion event is cleared
  // first, so an earlier set cannot end the wait.
  s.recv_task = Task::spawn(s.loop, receive_loop(state));
  s.query_complete_event.clear();

  std::vector<cargate::AttachmentRecord> attachments;
  std::string upload_failure;
  try {
    auto op = s.build_query_attachments();
    attachments = co_await std::move(op);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    upload_failure = failure_text(e);
  }
  // An upload failure stops the run before anything is sent.
  if (!upload_failure.empty()) {
    s.console->print("[red]failed to upload attachments:[/red] " + escape_markup(upload_failure));
    // The query was never sent: a caller must not read this run as answered.
    throw RunExit(1);
  }

  s.renderer->reset_turn_state();
  // The attachment list is always sent, as an empty JSON array when there are no attachments.
  std::optional<Json> attachment_list = Json(attachments);
  std::optional<Json> config;
  // The config payload is passed only when it is a JSON object.
  if (s.cfg.config_payload.is_object()) config = s.cfg.config_payload;
  auto send = s.client->send_query(*s.args.query, attachment_list, non_empty(s.cfg.scenario), config,
                                   s.args.system_prompt, s.cfg.language);
  co_await std::move(send);
  s.turn_in_progress = true;

  QueryCompletionOptions options;
  options.timeout_seconds = static_cast<double>(s.args.timeout);
  options.idle_finish_seconds = s.idle_finish_seconds;
  // Idle finish is allowed only for non-interactive runs; interactive one-shot runs wait for
  // completion or the timeout.
  options.allow_idle_finish = s.non_interactive;
  options.saw_completion_activity = [&s] { return s.completion_activity_reader(); };
  options.last_activity_at = [&s] { return s.last_activity_reader(); };
  auto wait = wait_for_query_completion(s.query_complete_event, options);
  QueryCompletion result = co_await std::move(wait);

  switch (result) {
    case QueryCompletion::idle_finish:
      // In non-interactive mode, an idle finish with nothing shown to the user fails the run
      // instead of returning silence.
      if (s.non_interactive && !s.saw_user_visible_output) {
        s.renderer->render_invocation_error(
            "No final answer received.",
            "The server stopped after internal activity without a user-visible reply. Retry with --debug to "
            "inspect raw events.",
            std::nullopt, s.args.debug);
        throw RunExit(1);
      }
      if (!s.plain_output) s.console->print("[dim]No explicit complete received after idle period; returning latest output.[/dim]");
      break;
    // Both time-out cases only print a line and fall through to the flush and the thread hint.
    case QueryCompletion::timeout:
      if (s.non_interactive && s.saw_user_visible_output) {
        if (!s.plain_output) s.console->print("[dim]No explicit complete received; returning latest output.[/dim]");
      } else {
        s.console->print("[red]Timed out waiting for complete (" + std::to_string(s.args.timeout) + "s)[/red]");
      }
      break;
    case QueryCompletion::completed:
      if (s.turn_lost_connection) {
        // A cut-off answer is a failed run. The loop reports the loss itself when it gives up
        // (stop_event); otherwise it is only pausing before a reconnect this run will not await.
        if (!s.stop_event.is_set()) {
          std::runtime_error failure(*s.turn_lost_connection);
          report_error(*s.renderer, classify_cli_error(failure, true), s.args.debug);
        }
        throw RunExit(1);
      }
      break;
  }
  // Deferred output is flushed before the thread hint, so the hint comes last. Setting stop_event
  // also makes the receive loop stop at its next message.
  s.renderer->flush_deferred_output();
  const std::string thread_id = s.client->thread_id();
  if (s.saw_user_visible_output && !thread_id.empty() && !s.args.hide_session_details)
    s.renderer->render_session_notice(build_one_shot_thread_hint(thread_id));
  s.stop_event.set();
}

// The input loop; a failure of it ends the session instead of leaving the driver waiting.
asio::awaitable<void> guarded_input_loop(std::shared_ptr<RunState> state) {
  // A cancellation is rethrown, so cancelling from interactive_road prints no error. Any other
  // end, normal or failed, sets stop_event.
  std::string failed;
  try {
    auto op = input_loop(state);
    co_await std::move(op);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failed = failure_text(e);
  }
  if (!failed.empty()) state->renderer->render_invocation_error("Interactive shell failed.", "Restart the CLI.", failed, state->args.debug);
  state->stop_event.set();
}

asio::awaitable<void> interactive_road(std::shared_ptr<RunState> state) {
  RunState& s = *state;
  // The receive task is left running here for shutdown to cancel; only the input task is cancelled
  // and joined, and only if it has not already finished.
  s.recv_task = Task::spawn(s.loop, receive_loop(state));
  s.input_task = Task::spawn(s.loop, guarded_input_loop(state));
  co_await s.stop_event.wait();
  if (!s.input_task->done()) {
    s.input_task->cancel();
    co_await s.input_task->join();
  }
}

// The receive loop is cancelled and joined before the client closes, so it is no longer waiting on
// the client's queue when the close happens.
asio::awaitable<void> shutdown(RunState& s) {
  s.turn_in_progress = false;
  s.cancel_replay_idle_release();
  if (s.recv_task && !s.recv_task->done()) {
    s.recv_task->cancel();
    co_await s.recv_task->join();
  }
  auto close = s.client->close(true);
  co_await std::move(close);
}

void arm_sigint(const std::shared_ptr<asio::signal_set>& signals, std::weak_ptr<RunState> weak) {
  // The handler holds only a weak pointer, so it never keeps the state alive. An error, such as
  // the cancel from SignalGuard, stops the re-arming; otherwise each SIGINT arms the next wait.
  signals->async_wait([signals, weak](const boost::system::error_code& ec, int) {
    if (ec) return;
    auto state = weak.lock();
    if (!state) return;
    state->handle_sigint();
    arm_sigint(signals, weak);
  });
}

asio::awaitable<void> run_session(std::shared_ptr<RunState> state) {
  RunState& s = *state;
  const ParsedArgs& args = s.args;

  // Bootstrap: a console and a renderer that can report a settings failure.
  s.use_prompt_shell = should_use_prompt_shell(args);
  // Bootstrap output is decided from the arguments alone, because the config payload is not loaded
  // yet.
  s.bootstrap_plain_output = should_use_plain_output(args);
  s.console = build_console(s.bootstrap_plain_output);
  s.renderer = make_renderer(s.console, s.bootstrap_plain_output, false);

  try {
    LoadOptions load_options;
    load_options.login_console = s.console;
    s.cfg = load_runtime_defaults(args, *s.services.login, load_options);
  } catch (const std::exception& e) {
    report_error(*s.renderer, classify_cli_error(e), args.debug);
    throw RunExit(1);
  }

  const Json& payload = s.cfg.config_payload;
  s.non_interactive = should_use_non_interactive(args, payload);
  s.plain_output = should_use_plain_output(args, payload);
  s.show_shell_banner = should_render_shell_banner(args, s.non_interactive);
  s.idle_finish_seconds = resolve_idle_finish_seconds(args, s.non_interactive);
  // The console is rebuilt only when the payload changed plain-output mode, while the renderer is
  // always rebuilt for the final modes.
  if (s.plain_output != s.bootstrap_plain_output) s.console = build_console(s.plain_output);
  s.renderer = make_renderer(s.console, s.plain_output, s.show_shell_banner ? s.use_prompt_shell : false);

  // --upgrade exits before the settings check and before connecting, with status 0 on success.
  if (args.upgrade) {
    try {
      self_upgrade(s.cfg.wheel_server_url, *s.console);
    } catch (const std::exception& e) {
      s.renderer->render_invocation_error("Upgrade failed.",
                                          "Check the wheel server URL and network connectivity, then retry.",
                                          failure_text(e), args.debug);
      throw RunExit(1);
    }
    throw RunExit(0);
  }

  try {
    validate_runtime_contract(s.cfg);
  } catch (const std::exception& e) {
    report_error(*s.renderer, classify_cli_error(e), args.debug);
    throw RunExit(1);
  }
  s.hide_session_details = should_hide_session_details(args, payload);

  s.last_activity_ts = vornik::async::monotonic_seconds();
  for (auto& path : collect_attachment_paths(args)) {
    cargate::LocalAttachment attachment;
    attachment.path = path;
    s.pending_attachments.push_back(std::move(attachment));
  }
  s.memlog = std::make_unique<memlog::VornikMemlog>();
  s.workspace_cwd = current_folder();
  s.workspace_branch = detect_git_branch(s.workspace_cwd);

  if (s.show_shell_banner && s.use_prompt_shell && s.services.make_shell_input)
    s.shell_input = s.services.make_shell_input(s);
  s.turn_in_progress = false;
  s.interactive_live_status = stdout_supports_ansi() && stdout_supports_unicode();
  // Without the shell banner, live status is always on; with it, live status depends on the
  // terminal supporting both ANSI and Unicode.
  s.base_live_status_enabled = !s.show_shell_banner ? true : s.interactive_live_status;

  // The prompt is held only for a prompt shell resuming an explicit thread; every other run is
  // ready at once.
  if (s.shell_input && s.cfg.explicit_thread_id) {
    s.binding_notice_pending = true;
    s.replay_boundary_pending = true;
  } else {
    s.prompt_ready_event.set();
  }
  s.renderer->set_live_status_enabled(s.base_live_status_enabled);

  s.client_config = std::make_shared<wirelet::WireletConfig>(s.cfg.url, s.cfg.user_id,
                                                             s.cfg.token.value_or(""));
  s.client_config->thread_id = s.cfg.thread_id;
  s.client_config->explicit_thread_id = s.cfg.explicit_thread_id;
  s.client_config->user_language = s.cfg.language;
  s.client_config->debug = args.debug;
  s.client = std::make_unique<wirelet::AgentWsV3Client>(s.loop, s.client_config);

  auto signals = std::make_shared<asio::signal_set>(s.loop, SIGINT);
  arm_sigint(signals, state);
  // The guard cancels the signal wait on every exit from run_session, thrown ones included, which
  // stops the handler from re-arming.
  struct SignalGuard {
    std::shared_ptr<asio::signal_set> signals;
    ~SignalGuard() {
      boost::system::error_code ec;
      signals->cancel(ec);
    }
  } signal_guard{signals};

  if (args.debug) s.console->print(build_debug_line(s.cfg));

  co_await connect_with_refresh(s);

  const std::string thread_id = s.client->thread_id();
  if (!thread_id.empty()) s.renderer->set_artifact_thread_hint(thread_id);
  ShellBanner banner;
  banner.show_banner = s.show_shell_banner;
  banner.endpoint = s.cfg.url;
  banner.user_id = s.cfg.user_id.value_or("");
  banner.thread_id = thread_id;
  banner.language = s.cfg.language;
  banner.hide_session_details = s.hide_session_details;
  render_shell_banner(*s.renderer, banner);

  // Hand-off: whatever way the session ends, the shutdown steps run.
  std::exception_ptr failure;
  try {
    // An empty --query string takes the interactive road, not the one-shot road.
    if (args.query && !args.query->empty()) {
      auto road = one_shot_road(state);
      co_await std::move(road);
    } else {
      auto road = interactive_road(state);
      co_await std::move(road);
    }
  } catch (...) {
    // Every exception, RunExit included, is held until shutdown has run and is then rethrown
    // unchanged.
    failure = std::current_exception();
  }
  auto down = shutdown(s);
  co_await std::move(down);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<int> run_cli(ParsedArgs args, DriverServices services) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RunState>(executor, std::move(args), std::move(services));
  int status = 0;
  std::string failed;
  try {
    auto session = run_session(state);
    co_await std::move(session);
  } catch (const RunExit& e) {
    // RunExit carries its own status and has already been reported. Any other exception gives
    // status 1 and is reported here, but only if a renderer was built.
    status = e.status();
  } catch (const std::exception& e) {
    failed = failure_text(e);
    status = 1;
  }
  if (!failed.empty()) {
    std::runtime_error failure(failed);
    if (state->renderer)
      report_error(*state->renderer, classify_cli_error(failure), state->args.debug);
  }
  co_return status;
}

}  // namespace vornik::pilotdeck
