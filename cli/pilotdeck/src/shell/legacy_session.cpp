/*
 * Runs one CLI session on the older driver. run_cli_legacy_unused loads settings, builds the
 * console, renderer and websocket client, and connects. It then either sends one query and waits
 * for it to finish, or runs the interactive input loop. All run state lives in Legacy. Its
 * receive_loop and input_loop coroutines share one executor and coordinate through two events:
 * query_complete_event, which the receiver sets and the sender clears and waits on, and
 * stop_event, which ends both loops before the client is closed and the pool joined.
 */
#include "shell/legacy_session.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "config/console_env.hpp"
#include "config/errors.hpp"
#include "config/run_modes.hpp"
#include "driver/ask_answering.hpp"
#include "driver/session_driver.hpp"
#include "driver/token_refresh.hpp"
#include "runtime/message_types.hpp"
#include "runtime/notices.hpp"
#include "runtime/self_upgrade.hpp"
#include "runtime/turn_completion.hpp"
#include "shell/commands.hpp"
#include "shell/prompt_line.hpp"
#include "shell/shell_input.hpp"
#include "shell/shell_text.hpp"
#include "terminal/terminal.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;
using console::escape_markup;

void print_purchase_credit_hint(console::Console& console, std::string_view url) {
  console.print("[dim]Need more credits? Visit " + std::string(url) + " to purchase additional usage.[/dim]");
}

// Tries the table in order. A word without an argument must equal the whole line. A word with an
// argument needs one blank after it and a non-empty trimmed rest. For example, "/detach  2" gives
// detach with "2" and "/thinking" gives thinking with no argument. A bare "/resume" matches no
// entry and comes back as an empty LegacyLine.
LegacyLine parse_legacy_shell_line(std::string_view line) {
  struct Word {
    const char* word;
    LegacyCommand command;
    bool takes_argument;
  };
  // /thinking is listed twice so it works both bare and with an argument; a single line can only
  // ever match one of the two forms.
  static constexpr Word WORDS[] = {
      {"/quit", LegacyCommand::quit, false},         {"/exit", LegacyCommand::quit, false},
      {"/help", LegacyCommand::help, false},         {"/upgrade", LegacyCommand::upgrade, false},
      {"/thread", LegacyCommand::thread, false},     {"/thinking", LegacyCommand::thinking, false},
      {"/thinking", LegacyCommand::thinking, true},  {"/clear", LegacyCommand::clear, false},
      {"/interrupt", LegacyCommand::interrupt, false}, {"/new", LegacyCommand::new_thread, false},
      {"/resume", LegacyCommand::resume, true},      {"/attach", LegacyCommand::attach, true},
      {"/attachments", LegacyCommand::attachments, false}, {"/detach", LegacyCommand::detach, true},
  };
  for (const auto& w : WORDS) {
    std::string_view word = w.word;
    if (!w.takes_argument) {
      if (line == word) return {w.command, {}};
      continue;
    }
    if (line.size() > word.size() && line.substr(0, word.size()) == word && line[word.size()] == ' ') {
      std::string argument = shell_text::trim(line.substr(word.size() + 1));
      if (!argument.empty()) return {w.command, argument};
    }
  }
  return {};
}

namespace {

std::string detail_of(const std::exception& e) { return failure_text(e); }

// Only an aborted asio operation counts as cancellation. Callers rethrow it so task cancel and
// join keep working, and they treat any other failure as an ordinary error.
bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

// The run state of the older driver.
struct Legacy : std::enable_shared_from_this<Legacy> {
  explicit Legacy(asio::any_io_executor ex) : loop(ex), stop_event(ex), query_complete_event(ex) {}

  asio::any_io_executor loop;
  ParsedArgs args;
  DriverServices services;
  RuntimeDefaults cfg;
  bool non_interactive = false, plain_output = false, hide_session_details = false;
  double idle_finish_seconds = 0.0;
  std::shared_ptr<console::Console> console;
  std::shared_ptr<renderer::StreamRenderer> renderer;
  std::shared_ptr<wirelet::WireletConfig> client_config;
  std::unique_ptr<wirelet::AgentWsV3Client> client;
  // Two worker threads run blocking jobs such as the upgrade away from the executor; the pool is
  // joined at the end of the run.
  std::unique_ptr<asio::thread_pool> pool = std::make_unique<asio::thread_pool>(2);
  async::Event stop_event, query_complete_event;
  // Set by receive_loop for any message type outside PROGRESS_MESSAGE_TYPES; the one-shot path
  // uses them to tell an answer from internal activity.
  bool saw_user_visible_output = false, saw_completion_activity = false;
  double last_activity_ts = 0.0;
  // Wall-clock seconds of the last Ctrl+C. The initial 0 means the first press is never taken as a
  // double press.
  double last_sigint_ts = 0.0;
  std::vector<cargate::LocalAttachment> pending_attachments;

  // Starts a detached job on the loop that calls the client. The job holds a shared_ptr to this
  // state, so the state outlives the caller. Any exception the job throws ends it right there.
  void spawn(std::function<asio::awaitable<void>(wirelet::AgentWsV3Client&)> make) {
    auto self = shared_from_this();
    auto job = [self, make]() -> asio::awaitable<void> {
      try {
        auto op = make(*self->client);
        co_await std::move(op);
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(loop, std::move(job), asio::detached);
  }

  // A first Ctrl+C sends an interrupt. A second one within two seconds sends terminate and wakes
  // both waits. After a 150 ms timer it flushes stdout, restores the terminal and quits with
  // _Exit(0), which skips destructors; the timer's handler owns the timer.
  void handle_sigint() {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now - last_sigint_ts < 2.0) {
      print_console_notice(*console, "\nExiting (double Ctrl+C)", "yellow");
      spawn([](wirelet::AgentWsV3Client& c) { return c.send_terminate(); });
      query_complete_event.set();
      stop_event.set();
      auto timer = std::make_shared<asio::steady_timer>(loop, std::chrono::milliseconds(150));
      timer->async_wait([timer](const boost::system::error_code&) {
        std::fflush(stdout);
        terminal::restore_terminal();
        std::_Exit(0);
      });
      return;
    }
    last_sigint_ts = now;
    print_console_notice(*console, "\nInterrupt sent. Press Ctrl+C again to exit.", "yellow");
    spawn([](wirelet::AgentWsV3Client& c) { return c.send_interrupt(); });
  }

  // An empty queue returns no records without waiting. Otherwise it waits for the client's thread
  // id and uploads under it. The queue is copied, not emptied: input_loop clears it only after the
  // query is sent, so a failed upload leaves it queued.
  asio::awaitable<std::vector<cargate::AttachmentRecord>> build_query_attachments() {
    if (pending_attachments.empty()) co_return std::vector<cargate::AttachmentRecord>{};
    auto wait = client->wait_for_thread_id(10.0);
    std::string thread_id = co_await std::move(wait);
    console->print("[dim]uploading " + std::to_string(pending_attachments.size()) + " attachment(s) (session_id=" +
                   escape_markup(thread_id) + ") via " + escape_markup(cfg.file_api_url) + "[/dim]");
    UploadRetryContext ctx;
    ctx.pool = pool.get();
    ctx.cfg = &cfg;
    ctx.client_config = client_config.get();
    ctx.login = services.login;
    ctx.upload = services.upload;
    std::vector<cargate::LocalAttachment> list = pending_attachments;
    auto op = upload_attachments_with_auth_retry(ctx, thread_id, std::move(list), args.debug);
    auto records = co_await std::move(op);
    console->print("[green]uploaded " + std::to_string(records.size()) + " attachment(s) (session_id=" +
                   escape_markup(thread_id) + ")[/green]");
    co_return records;
  }

  void banner() {
    renderer->render_banner(cfg.url, cfg.user_id.value_or(""), client->thread_id(), cfg.language, hide_session_details);
  }

  // Pops server messages until stop_event is set. Each message stamps last_activity_ts, may set
  // the thread id, and is rendered. A question returned by the renderer is answered before the
  // next pop, so receiving pauses while the user answers.
  asio::awaitable<void> receive_loop() {
    while (!stop_event.is_set()) {
      auto next = client->incoming_queue().pop();
      Json msg = co_await std::move(next);
      last_activity_ts = async::monotonic_seconds();
      std::string type = msg.is_object() && msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
      if (type == "metadata") {
        std::string id = shell_text::member_text(msg, "thread_id");
        if (!id.empty()) {
          client->set_thread_id(id);
          renderer->set_artifact_thread_hint(id);
        }
      } else if (!PROGRESS_MESSAGE_TYPES.contains(type)) {
        saw_user_visible_output = true;
        saw_completion_activity = true;
      }
      if (auto ask = renderer->render_message(msg)) {
        AskAnswerOptions options;
        options.non_interactive = non_interactive;
        if (args.default_freeform_answer && !args.default_freeform_answer->empty())
          options.default_freeform_answer = *args.default_freeform_answer;
        auto op = prompt_and_answer(*console, *ask, *client, options, services.ask_ui);
        co_await std::move(op);
      }
      // Either a terminal message type or a turn_state whose state reads "idle" in any letter case
      // completes the current turn.
      if (TERMINAL_MESSAGE_TYPES.contains(type)) query_complete_event.set();
      if (type == "turn_state" && shell_text::ascii_lower(shell_text::member_text(msg, "state")) == "idle")
        query_complete_event.set();
      // For an auth-looking error, one token refresh and reconnect is tried; on success the loop
      // continues on the new connection. Any other error, or a refresh that fails, prints a
      // message and sets stop_event, which ends the session.
      if (type == "_connection_error") {
        std::string detail = shell_text::member_text(msg, "error_message");
        if (detail.empty()) detail = "connection error";
        if (looks_like_auth_error(detail)) {
          std::optional<std::string> token;
          if (services.login) token = try_refresh_token(cfg, *services.login);
          bool reconnected = false;
          if (token && !token->empty()) {
            store_refreshed_token(cfg, *client_config, *token);
            try {
              auto op = client->reconnect();
              co_await std::move(op);
              reconnected = true;
            } catch (const std::exception& e) {
              if (is_cancellation(e)) throw;
            }
          }
          if (reconnected) continue;
          console->print("[red]Authentication failed: token is missing, invalid, or expired.[/red]");
        } else {
          console->print("[red]Connection closed unexpectedly:[/red] " + escape_markup(detail));
        }
        stop_event.set();
        co_return;
      }
    }
  }

  // Clears query_complete_event first so the following wait sees only this query's completion.
  // Returns false without sending when the upload fails.
  asio::awaitable<bool> send_line(const std::string& line) {
    query_complete_event.clear();
    std::vector<cargate::AttachmentRecord> records;
    std::string failure;
    try {
      auto op = build_query_attachments();
      records = co_await std::move(op);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      failure = detail_of(e);
    }
    if (!failure.empty()) {
      console->print("[red]failed to upload attachments:[/red] " + escape_markup(failure));
      co_return false;
    }
    // Records go out as a JSON array, empty when nothing was queued. The config payload is sent
    // only when it is an object, and the scenario only when it is non-empty.
    std::optional<Json> attachments = Json(records);
    std::optional<Json> config;
    if (cfg.config_payload.is_object()) config = cfg.config_payload;
    std::optional<std::string> scenario;
    if (!cfg.scenario.empty()) scenario = cfg.scenario;
    auto send = client->send_query(line, attachments, scenario, config, args.system_prompt, cfg.language);
    co_await std::move(send);
    co_return true;
  }

  asio::awaitable<void> run_command(const LegacyLine& l) {
    switch (l.command) {
      case LegacyCommand::quit: stop_event.set(); break;
      case LegacyCommand::help: renderer->render_help(build_help_entries()); break;
      case LegacyCommand::upgrade: {
        std::shared_ptr<console::Console> c = console;
        std::string url = cfg.wheel_server_url;
        // The job holds its own copies of the console pointer and URL and runs on the pool, so the
        // blocking upgrade does not hold up the receive loop.
        auto job = [c, url] { self_upgrade(url, *c); };
        try {
          co_await async::offload(*pool, std::move(job));
        } catch (const std::exception& e) {
          if (is_cancellation(e)) throw;
          console->print("[red]upgrade failed:[/red] " + escape_markup(detail_of(e)));
        }
        break;
      }
      case LegacyCommand::thread: {
        std::string id = client->thread_id();
        console->print("[dim]thread_id=" + (id.empty() ? std::string("(not yet assigned)") : escape_markup(id)) + "[/dim]");
        break;
      }
      case LegacyCommand::thinking:
        if (l.argument.empty())
          renderer->render_thinking_history();
        else
          renderer->render_thinking_history(l.argument);
        break;
      case LegacyCommand::clear: console->clear(); banner(); break;
      case LegacyCommand::interrupt: {
        auto op = client->send_interrupt();
        co_await std::move(op);
        break;
      }
      // reconnect(true) opens a fresh thread, while resume passes false with the requested id. The
      // banner is then redrawn with whatever id the client reports.
      case LegacyCommand::new_thread: {
        auto op = client->reconnect(true);
        co_await std::move(op);
        banner();
        break;
      }
      case LegacyCommand::resume: {
        std::optional<std::string> id = l.argument;
        auto op = client->reconnect(false, id);
        co_await std::move(op);
        banner();
        break;
      }
      case LegacyCommand::attach: {
        cargate::LocalAttachment a;
        a.path = l.argument;
        pending_attachments.push_back(std::move(a));
        console->print("[green]queued attachment[/green] #" + std::to_string(pending_attachments.size()) + ": " +
                       escape_markup(l.argument));
        break;
      }
      case LegacyCommand::attachments:
      case LegacyCommand::detach: {
        // The same listing and removal rules as the prompt shell's commands.
        WireletShellClient shell_client(*client);
        // A local store object fills the context's memlog reference for this single call.
        memlog::VornikMemlog unused_store;
        ShellCommandContext ctx{.console = console, .renderer = *renderer, .client = shell_client,
                                .memlog = unused_store, .cfg = cfg, .pending_attachments = pending_attachments,
                                .stop_event = stop_event, .workers = *pool};
        // Turns the command back into the prompt shell's text form, so "/detach 2" reaches
        // handle_interactive_command as typed.
        std::string raw = l.command == LegacyCommand::attachments ? "/attachments" : "/detach " + l.argument;
        auto op = handle_interactive_command(raw, ctx);
        co_await std::move(op);
        break;
      }
      case LegacyCommand::query: break;
    }
  }

  // Commands run at once and return to the prompt. A query is sent, the queue is cleared only
  // after a successful send, and the loop waits for turn completion or stop_event before prompting
  // again.
  asio::awaitable<void> input_loop() {
    while (!stop_event.is_set()) {
      std::string prompt = "\n> ";
      std::optional<std::string> no_placeholder;
      auto read = read_raw_shell_input_async(prompt, no_placeholder);
      std::string line = shell_text::trim(co_await std::move(read));
      if (line.empty()) continue;
      LegacyLine parsed = parse_legacy_shell_line(line);
      if (parsed.command != LegacyCommand::query) {
        auto op = run_command(parsed);
        co_await std::move(op);
        continue;
      }
      auto send = send_line(line);
      if (!co_await std::move(send)) continue;
      pending_attachments.clear();
      auto wait = wait_for_interactive_turn_completion(query_complete_event, stop_event);
      co_await std::move(wait);
    }
  }
};

}  // namespace

// Returns the exit status: 1 for a failed upgrade, a missing token, a failed connect, or a
// one-shot run without a visible answer, and 0 otherwise. An exception from the run is held until
// the receiver has stopped and the client has closed, then rethrown.
asio::awaitable<int> run_cli_legacy_unused(ParsedArgs args, DriverServices services) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<Legacy>(executor);
  Legacy& s = *state;
  s.args = args;
  s.services = services;
  if (!services.login) throw std::invalid_argument("the older driver needs a login service");
  s.cfg = load_runtime_defaults(args, *services.login);
  const Json& payload = s.cfg.config_payload;
  s.non_interactive = should_use_non_interactive(args, payload);
  s.plain_output = should_use_plain_output(args, payload);
  s.idle_finish_seconds = resolve_idle_finish_seconds(args, s.non_interactive);
  console::ConsoleOptions copts;
  copts.force_terminal = !s.plain_output;
  copts.no_color = s.plain_output;
  copts.color_system = s.plain_output ? console::ColorSystem::None : console::ColorSystem::Auto;
  copts.soft_wrap = true;
  s.console = std::make_shared<console::Console>(copts);

  // --upgrade runs in place and ends the run before the token check and connect.
  if (args.upgrade) {
    try {
      self_upgrade(s.cfg.wheel_server_url, *s.console);
      co_return 0;
    } catch (const std::exception& e) {
      s.console->print("[red]upgrade failed:[/red] " + escape_markup(detail_of(e)));
      co_return 1;
    }
  }
  if (!s.cfg.token || s.cfg.token->empty()) {
    s.console->print("[red]Missing auth token.[/red] Provide [bold]--token[/bold] or set [bold]VORNIK_AUTH_TOKEN[/bold].");
    print_purchase_credit_hint(*s.console);
    co_return 1;
  }
  s.hide_session_details = should_hide_session_details(args, payload);
  // Command-line attachments seed the queue, so the first query uploads them in either mode.
  for (auto& path : collect_attachment_paths(args)) {
    cargate::LocalAttachment a;
    a.path = path;
    s.pending_attachments.push_back(std::move(a));
  }
  renderer::StreamRendererOptions ropts;
  ropts.console = s.console;
  ropts.plain_output = s.plain_output;
  s.renderer = std::make_shared<renderer::StreamRenderer>(std::move(ropts));
  s.last_activity_ts = async::monotonic_seconds();
  s.client_config = std::make_shared<wirelet::WireletConfig>(s.cfg.url, s.cfg.user_id, *s.cfg.token);
  s.client_config->thread_id = s.cfg.thread_id;
  s.client_config->user_language = s.cfg.language;
  s.client_config->debug = args.debug;
  s.client = std::make_unique<wirelet::AgentWsV3Client>(executor, s.client_config);

  // The SIGINT closure re-arms itself after each signal. Its handler holds only weak pointers, to
  // the state and to the closure, so a pending wait keeps neither alive. The closure does hold a
  // strong pointer to itself, a cycle the guard breaks by emptying it.
  auto signals = std::make_shared<asio::signal_set>(executor, SIGINT);
  std::weak_ptr<Legacy> weak = state;
  auto arm_ptr = std::make_shared<std::function<void()>>();
  *arm_ptr = [signals, weak, arm_ptr] {
    std::weak_ptr<std::function<void()>> again = arm_ptr;
    signals->async_wait([weak, again](const boost::system::error_code& ec, int) {
      // An error, including the guard's cancel, ends the chain without re-arming.
      if (ec) return;
      if (auto st = weak.lock()) st->handle_sigint();
      if (auto a = again.lock()) (*a)();
    });
  };
  (*arm_ptr)();
  // Whatever way the run ends: no handler left behind, and the re-arming closure let go.
  struct SignalGuard {
    std::shared_ptr<asio::signal_set> signals;
    std::shared_ptr<std::function<void()>> arm;
    // Because it is a local of this coroutine, the guard runs on every exit path, early co_returns
    // and exceptions alike.
    ~SignalGuard() {
      boost::system::error_code ignored;
      signals->cancel(ignored);
      *arm = nullptr;
    }
  } signal_guard{signals, arm_ptr};

  if (args.debug) s.console->print(build_debug_line(s.cfg));

  std::string connect_failure;
  try {
    auto op = s.client->connect();
    co_await std::move(op);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    connect_failure = detail_of(e);
  }
  // Only an auth-looking failure gets a second try, after one token refresh. Any other failure, an
  // empty refresh or a second failed connect gives status 1.
  if (!connect_failure.empty()) {
    if (!looks_like_auth_error(connect_failure)) {
      s.console->print("[red]Failed to connect:[/red] " + escape_markup(connect_failure));
      co_return 1;
    }
    std::optional<std::string> token = try_refresh_token(s.cfg, *services.login);
    bool ok = false;
    if (token && !token->empty()) {
      store_refreshed_token(s.cfg, *s.client_config, *token);
      try {
        auto op = s.client->connect();
        co_await std::move(op);
        ok = true;
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
      }
    }
    if (!ok) {
      s.console->print("[red]Authentication failed: token is missing, invalid, or expired.[/red]");
      co_return 1;
    }
  }
  if (!s.client->thread_id().empty()) s.renderer->set_artifact_thread_hint(s.client->thread_id());
  // A query that is blank after trimming does not count, and the interactive shell runs instead.
  const bool one_shot = args.query && !shell_text::trim(*args.query).empty();
  if (!one_shot) s.banner();

  auto recv_task = Task::spawn(executor, state->receive_loop());
  int status = 0;
  std::exception_ptr failure;
  try {
    if (one_shot) {
      s.query_complete_event.clear();
      auto send = s.send_line(*args.query);
      if (co_await std::move(send)) {
        // Idle finish is allowed only without interaction; the closures read the shared state live
        // while the wait runs.
        QueryCompletionOptions options;
        options.timeout_seconds = static_cast<double>(args.timeout);
        options.idle_finish_seconds = s.idle_finish_seconds;
        options.allow_idle_finish = s.non_interactive;
        options.saw_completion_activity = [state] { return state->saw_completion_activity; };
        options.last_activity_at = [state] { return state->last_activity_ts; };
        auto wait = wait_for_query_completion(s.query_complete_event, options);
        QueryCompletion result = co_await std::move(wait);
        // A non-interactive idle finish with no visible output is an error with status 1. Any
        // other idle finish, or a non-interactive timeout after visible output, notes that the
        // latest output stands. Any other timeout is reported in red but keeps status 0.
        if (result == QueryCompletion::idle_finish && s.non_interactive && !s.saw_user_visible_output) {
          s.renderer->render_invocation_error(
              "No final answer received.",
              "The server stopped after internal activity without a user-visible reply. Retry with --debug to "
              "inspect raw events.",
              std::nullopt, args.debug);
          status = 1;
        } else if (result == QueryCompletion::idle_finish) {
          if (!s.plain_output) s.console->print("[dim]No explicit complete received after idle period; returning latest output.[/dim]");
        } else if (result == QueryCompletion::timeout) {
          if (s.non_interactive && s.saw_user_visible_output) {
            if (!s.plain_output) s.console->print("[dim]No explicit complete received; returning latest output.[/dim]");
          } else {
            s.console->print("[red]Timed out waiting for complete (" + std::to_string(args.timeout) + "s)[/red]");
          }
        }
        if (status == 0) {
          s.renderer->flush_deferred_output();
          std::string id = s.client->thread_id();
          if (s.saw_user_visible_output && !id.empty() && !args.hide_session_details)
            s.renderer->render_session_notice(build_one_shot_thread_hint(id));
        }
      }
      s.stop_event.set();
    } else {
      // A failing input loop (end of input included) ends the session as /exit does.
      auto input = [state]() -> asio::awaitable<void> {
        try {
          auto op = state->input_loop();
          co_await std::move(op);
        } catch (const std::exception& e) {
          if (is_cancellation(e)) throw;
        }
        state->stop_event.set();
      };
      auto input_task = Task::spawn(executor, input());
      // The session lasts until anything sets stop_event: /quit, a lost connection, a double
      // Ctrl+C or the end of the input task.
      co_await s.stop_event.wait();
      // If the receiver or a signal ended the session, the input task may still be waiting for a
      // line, so it is cancelled and joined first.
      if (!input_task->done()) {
        input_task->cancel();
        co_await input_task->join();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleanup goes in order: stop the receiver, close the client, then wait for pool jobs to finish.
  if (!recv_task->done()) {
    recv_task->cancel();
    co_await recv_task->join();
  }
  auto close = s.client->close(true);
  co_await std::move(close);
  s.pool->join();
  if (failure) std::rethrow_exception(failure);
  co_return status;
}

}  // namespace vornik::pilotdeck
