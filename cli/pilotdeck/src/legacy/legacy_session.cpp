/*
 * Runs the older session loop, both interactive and one-shot. Legacy::run loads the settings and
 * builds the RunContext, the connection and the Ctrl+C handler, then connects. It spawns
 * receive_loop as a Task, then either runs one_shot or spawns input_loop and waits for the stop
 * event. receive_loop feeds the tracker and renderer from incoming messages and ends the turn on
 * terminal or idle messages. input_loop sends commands to run_command and queries to a LegacyTurn.
 * After stop, the tasks are cancelled and joined before the connection closes.
 */
#include "legacy/legacy_session.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/errors.hpp"
#include "config/run_modes.hpp"
#include "driver/connection.hpp"
#include "driver/interrupts.hpp"
#include "driver/report.hpp"
#include "driver/session_parts.hpp"
#include "driver/task.hpp"
#include "driver/turn.hpp"
#include "driver/turn_tracker.hpp"
#include "platform/console_io.hpp"
#include "platform/shown_text.hpp"
#include "common/message_type.hpp"
#include "runtime/notices.hpp"
#include "runtime/self_upgrade.hpp"
#include "shell/ask_answering.hpp"
#include "shell/commands.hpp"
#include "shell/prompt_line.hpp"
#include "shell/shell_input.hpp"
#include "shell/stdin_lines.hpp"
#include "terminal/terminal.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;
using console::escape_markup;

void print_purchase_credit_hint(console::Console& console, std::string_view url) {
  console.print("[dim]Need more credits? Visit " + std::string(url) + " to purchase additional usage.[/dim]");
}

// Commands without an argument must match the whole line. Commands with one need the word, one
// space and a non-blank argument. For example, "/thinking" hits the plain entry and "/thinking 3"
// the argument entry with "3". "/thinkingx", "/resume " and a bare "/resume" match nothing.
LegacyLine parse_legacy_shell_line(std::string_view line) {
  struct Word {
    const char* word;
    LegacyCommand command;
    bool takes_argument;
  };
  static constexpr Word WORDS[] = {
      {"/quit", LegacyCommand::quit, false},         {"/exit", LegacyCommand::quit, false},
      {"/help", LegacyCommand::help, false},         {"/upgrade", LegacyCommand::upgrade, false},
      {"/thread", LegacyCommand::thread, false},     {"/thinking", LegacyCommand::thinking, false},
      {"/thinking", LegacyCommand::thinking, true},  {"/clear", LegacyCommand::clear, false},
      {"/interrupt", LegacyCommand::interrupt, false}, {"/new", LegacyCommand::new_thread, false},
      {"/resume", LegacyCommand::resume, true},      {"/attach", LegacyCommand::attach, true},
      {"/attachments", LegacyCommand::attachments, false}, {"/detach", LegacyCommand::detach, true},
  };
  // Entries are tried in order and the first match wins. This lets the same word appear once
  // without and once with an argument.
  for (const auto& w : WORDS) {
    std::string_view word = w.word;
    if (!w.takes_argument) {
      if (line == word) return {w.command, {}};
      continue;
    }
    if (line.size() > word.size() && line.substr(0, word.size()) == word && line[word.size()] == ' ') {
      // The argument is trimmed: "/attach   a.txt " yields "a.txt".
      std::string argument = shown_text::trim(line.substr(word.size() + 1));
      if (!argument.empty()) return {w.command, argument};
    }
  }
  // No word matched; input_loop sends the line as a query.
  return {};
}

namespace {

// The older loop's own answer to a free-form question nobody answers (the live one's is
// DEFAULT_FREEFORM_ANSWER).
constexpr std::string_view LEGACY_FREEFORM_ANSWER = "稍后提供";

// The older loop's turn names the thread in its upload lines and keeps the renderer's turn
// state from one turn to the next.
class LegacyTurn final : public Turn {
 public:
  using Turn::Turn;

 protected:
  std::string upload_note(const std::string& thread_id) const override {
    return " (session_id=" + escape_markup(thread_id) + ")";
  }
  void begin_output() override {}
};

// The older loop's Ctrl+C leaves the live status alone and sends an interrupt on every first
// press, with or without a running turn.
class LegacyInterruptHandler final : public InterruptHandler {
 public:
  using InterruptHandler::InterruptHandler;

 protected:
  void clear_status() override {}
  bool turn_to_interrupt() const override { return true; }
};

// The run state of the older driver.
struct Legacy {
  Legacy(asio::any_io_executor ex, ParsedArgs a, DriverServices s)
      : loop(ex), args(std::move(a)), services(std::move(s)), parts(ex) {}

  asio::any_io_executor loop;
  ParsedArgs args;
  DriverServices services;
  bool non_interactive = false, plain_output = false, hide_session_details = false;
  double idle_finish_seconds = 0.0;
  // What the parts of the run share, once the settings are loaded.
  std::optional<RunContext> run_context;
  // The same reader of standard input as the shell's: on the loop, never a thread of its own.
  // It outlives the Ctrl+C handler, which interrupts it.
  std::unique_ptr<StdinLines> stdin_lines;
  // The turn state, the connection and the Ctrl+C handler, wired as the live driver's are.
  SessionParts parts;
  // A reference into parts. It is valid because parts is declared, and so built, before it.
  TurnState& turn = parts.turn;
  // Set in run after build_connection. Every loop and command dereferences it, so none of them may
  // run earlier.
  AgentConnection* connection = nullptr;
  std::shared_ptr<terminal::Terminal> terminal;  // of the question form, opened on first use
  // Opening the terminal is tried at most once; a failed open is not retried.
  bool terminal_tried = false;

  RunContext& ctx() { return *run_context; }

  // Created on first use, on the loop executor.
  StdinLines& input() {
    if (!stdin_lines) stdin_lines = std::make_unique<StdinLines>(loop);
    return *stdin_lines;
  }

  // The workers are joined while what they use is still here.
  ~Legacy() {
    // Only once settings were loaded; before that there are no workers to join.
    if (run_context) {
      run_context->long_workers.join();
      run_context->workers.join();
    }
  }

  // Each loop makes its own LegacyTurn over the same TurnState and connection.
  std::unique_ptr<Turn> make_turn() {
    return std::make_unique<LegacyTurn>(Turn::Parts{
        .run = ctx(), .connection = *connection, .state = turn, .system_prompt = args.system_prompt});
  }

  void banner() {
    const RuntimeDefaults& cfg = ctx().settings;
    // An absent user_id reaches the banner as an empty string.
    ctx().renderer.render_banner(cfg.url, cfg.user_id.value_or(""), connection->thread_id(), cfg.language,
                                 hide_session_details);
  }

  // Collects the answers to an ask prompt and sends them. When collect_answers gives none, nothing
  // is sent.
  asio::awaitable<void> answer(const renderer::AskPromptRequest& ask) {
    AskAnswerOptions options;
    options.non_interactive = non_interactive;
    options.default_freeform_answer = freeform_answer(args, LEGACY_FREEFORM_ANSWER);
    AskUi ui;
    // The terminal lambda opens the terminal lazily, and only when the line editor capability is
    // present.
    ui.form_allowed = should_use_line_editor_ask_ui(ctx().console, services.caps, false, false);
    ui.terminal = [this]() -> terminal::Terminal* {
      if (!terminal && !terminal_tried && services.caps.line_editor) {
        terminal_tried = true;
        terminal = terminal::Terminal::open(loop, *services.output);
      }
      return terminal.get();
    };
    ui.shown = [this](std::string_view text) { return ctx().renderer.shown(text); };
    ui.line_prompt = [this](std::string prompt, std::optional<std::string> default_answer) {
      return input().ask(ctx().console, std::move(prompt), std::move(default_answer));
    };
    auto collect = collect_answers(ctx().console, ask, options, ui);
    std::optional<AskAnswers> answers = co_await std::move(collect);
    if (!answers) co_return;
    auto send = connection->send_answer(ask.message_id, std::move(*answers));
    co_await std::move(send);
  }

  asio::awaitable<void> receive_loop() {
    while (!ctx().stop.is_set()) {
      auto next = connection->incoming_queue().pop();
      Json msg = co_await std::move(next);
      const messages::MessageType type = messages::MessageType::of(msg);
      // This loop's own rule: every message refreshes the activity time; every one but
      // metadata and progress counts as activity and visible output.
      turn.tracker.touch(async::monotonic_seconds());
      if (type.kind() == messages::Kind::metadata) {
        // A metadata message with a non-empty thread_id becomes both the connection's thread id
        // and the renderer's artifact hint. An empty one changes nothing.
        std::string id = shown_text::member_text(msg, "thread_id");
        if (!id.empty()) {
          connection->set_thread_id(id);
          ctx().renderer.set_artifact_thread_hint(id);
        }
      } else if (!type.progress()) {
        turn.tracker.note_activity(async::monotonic_seconds());
        turn.tracker.note_visible_output();
      }
      // Receiving pauses while an ask is answered and sent, so later messages wait in the queue.
      if (auto ask = ctx().renderer.render_message(msg, type)) {
        auto op = answer(*ask);
        co_await std::move(op);
      }
      // A terminal message, or a turn_state whose state is "idle" in any case, ends the turn as
      // completed. end also wakes the one-shot and interactive waits.
      if (type.terminal()) turn.tracker.end(TurnEnd::completed);
      if (type.kind() == messages::Kind::turn_state && ascii::lower(shown_text::member_text(msg, "state")) == "idle")
        turn.tracker.end(TurnEnd::completed);
      // A connection error ends the receive loop and sets stop, unless an auth-like error is
      // recovered.
      if (type.kind() == messages::Kind::connection_error) {
        std::string detail = shown_text::member_text(msg, "error_message");
        if (detail.empty()) detail = "connection error";
        if (looks_like_auth_error(detail)) {
          // Only an authentication failure earns a reconnect here: one refresh, one try.
          auto op = connection->recover(detail, false);
          // A successful recover keeps receiving on the new connection. A failed one falls through
          // to the auth message and the stop.
          if (co_await std::move(op)) continue;
          ctx().console.print("[red]Authentication failed: token is missing, invalid, or expired.[/red]");
        } else {
          ctx().console.print("[red]Connection closed unexpectedly:[/red] " +
                              escape_markup(reportable_text(detail, connection->credentials().secrets())));
        }
        ctx().stop.set();
        co_return;
      }
    }
  }

  asio::awaitable<void> run_command(const LegacyLine& l) {
    switch (l.command) {
      case LegacyCommand::quit: ctx().stop.set(); break;
      case LegacyCommand::help: ctx().renderer.render_help(build_help_entries()); break;
      case LegacyCommand::upgrade: {
        // The installer runs on a worker: what it prints reaches the console on the loop.
        auto loop = co_await asio::this_coro::executor;
        std::shared_ptr<console::Console> c = console_on_loop(loop, ctx().shared_console());
        std::string url = ctx().settings.wheel_server_url;
        auto job = [c, url] { self_upgrade(url, *c); };
        auto op = attempt(async::offload(ctx().long_workers, std::move(job)));
        std::exception_ptr failed = co_await std::move(op);
        if (failed)
          ctx().console.print("[red]upgrade failed:[/red] " + escape_markup(bounded_text(failure_text(failed))));
        break;
      }
      case LegacyCommand::thread: {
        // An empty id means the server has not assigned one yet.
        std::string id = connection->thread_id();
        ctx().console.print("[dim]thread_id=" + (id.empty() ? std::string("(not yet assigned)") : escape_markup(id)) +
                            "[/dim]");
        break;
      }
      case LegacyCommand::thinking:
        if (l.argument.empty())
          ctx().renderer.render_thinking_history();
        else
          ctx().renderer.render_thinking_history(l.argument);
        break;
      // The banner is redrawn after the clear so the session details stay on screen.
      case LegacyCommand::clear: ctx().console.clear(); banner(); break;
      case LegacyCommand::interrupt: {
        auto op = connection->send_interrupt();
        co_await std::move(op);
        break;
      }
      case LegacyCommand::new_thread: {
        // new_thread passes true and resume passes false with the requested id. Either way the
        // banner is redrawn with the new thread id.
        auto op = connection->reconnect(true);
        co_await std::move(op);
        banner();
        break;
      }
      case LegacyCommand::resume: {
        std::optional<std::string> id = l.argument;
        auto op = connection->reconnect(false, id);
        co_await std::move(op);
        banner();
        break;
      }
      case LegacyCommand::attach: {
        cargate::LocalAttachment a;
        a.path = l.argument;
        turn.attachments.push_back(std::move(a));
        // The number shown is the 1-based position in the queue, for example #2 for the second
        // attachment queued.
        ctx().console.print("[green]queued attachment[/green] #" + std::to_string(turn.attachments.size()) + ": " +
                            escape_markup(l.argument));
        break;
      }
      case LegacyCommand::attachments: print_queued_attachments(ctx().console, turn.attachments); break;
      case LegacyCommand::detach: detach_attachments(ctx().console, turn.attachments, l.argument); break;
      // input_loop never sends a query here; it sends queries to the turn instead.
      case LegacyCommand::query: break;
    }
  }

  asio::awaitable<void> input_loop() {
    std::unique_ptr<Turn> sender = make_turn();
    while (!ctx().stop.is_set()) {
      terminal::Output* output = services.output;
      // The echo callback writes the typed bytes straight to the output.
      auto read = input().read_shell_line([output](std::string_view bytes) { output->write(bytes); });
      std::string line = shown_text::trim(co_await std::move(read));
      // Blank lines are skipped without sending anything.
      if (line.empty()) continue;
      LegacyLine parsed = parse_legacy_shell_line(line);
      if (parsed.command != LegacyCommand::query) {
        auto op = run_command(parsed);
        co_await std::move(op);
        continue;
      }
      // Waits until the turn ends or stop is set; the next prompt comes only after that.
      auto op = sender->run_interactive(line);
      co_await std::move(op);
    }
  }

  asio::awaitable<int> one_shot() {
    std::unique_ptr<Turn> sender = make_turn();
    // Idle finishing is allowed only for non-interactive runs. args.timeout bounds the whole
    // send-and-wait.
    OneShotWait wait{.timeout_seconds = static_cast<double>(args.timeout),
                     .idle_finish_seconds = idle_finish_seconds,
                     .allow_idle_finish = non_interactive};
    auto op = sender->run_one_shot(*args.query, wait);
    const TurnEnd outcome = co_await std::move(op);
    // These two end mid-answer, so the cursor moves to a line start before any notice.
    if (outcome == TurnEnd::timeout || outcome == TurnEnd::idle_finish) ctx().renderer.ensure_line_start();
    int status = 0;
    switch (outcome) {
      // The failure was already printed; the exit status stays 0.
      case TurnEnd::upload_failed:
        ctx().stop.set();
        co_return 0;
      case TurnEnd::idle_finish:
        // A non-interactive run that showed nothing gets an error and status 1. Otherwise there is
        // a dim notice, unless output is plain.
        if (non_interactive && !turn.tracker.saw_user_visible_output()) {
          ctx().renderer.render_invocation_error(
              "No final answer received.",
              "The server stopped after internal activity without a user-visible reply. Retry with --debug to "
              "inspect raw events.",
              std::nullopt, args.debug);
          status = 1;
        } else if (!plain_output) {
          ctx().console.print("[dim]No explicit complete received after idle period; returning latest output.[/dim]");
        }
        break;
      case TurnEnd::timeout:
        // A non-interactive run that showed output returns it with a dim note. Any other timeout
        // prints the red message, with status still 0.
        if (non_interactive && turn.tracker.saw_user_visible_output()) {
          if (!plain_output)
            ctx().console.print("[dim]No explicit complete received; returning latest output.[/dim]");
        } else {
          ctx().console.print("[red]Timed out waiting for complete (" + std::to_string(args.timeout) + "s)[/red]");
        }
        break;
      default:
        break;
    }
    // Deferred output is flushed only when status is 0. The thread hint also needs visible output,
    // a thread id and session details that are not hidden.
    if (status == 0) {
      ctx().renderer.flush_deferred_output();
      std::string id = connection->thread_id();
      if (turn.tracker.saw_user_visible_output() && !id.empty() && !args.hide_session_details)
        ctx().renderer.render_session_notice(build_one_shot_thread_hint(id));
    }
    // Setting stop lets run go on to cancel the receive task and close the connection.
    ctx().stop.set();
    co_return status;
  }

  asio::awaitable<bool> connect() {
    // attempt keeps a failure of open as a value; cancellation still propagates.
    auto op = attempt(connection->open());
    std::exception_ptr failed = co_await std::move(op);
    if (!failed) co_return true;
    const std::string failure = failure_text(failed);
    // A failure that is not auth-like shows its text, with known secrets passed to
    // reportable_text. An auth-like failure gets a fixed message.
    if (!looks_like_auth_error(failure)) {
      ctx().console.print("[red]Failed to connect:[/red] " +
                          escape_markup(reportable_text(failure, connection->credentials().secrets())));
      co_return false;
    }
    ctx().console.print("[red]Authentication failed: token is missing, invalid, or expired.[/red]");
    co_return false;
  }

  asio::awaitable<int> run() {
    // Both services are required and checked before anything loads.
    if (!services.login) throw std::invalid_argument("the older driver needs a login service");
    if (!services.output) throw std::invalid_argument("the older driver needs an output");
    terminal::Output& output = *services.output;
    LoadOptions load;
    load.caps = services.caps;
    load.login_console = build_console(false, services.caps, output);
    auto loading = load_runtime_defaults(args, *services.login, load);
    LoadedSettings loaded = co_await std::move(loading);
    const Json& payload = loaded.settings.config_payload;
    non_interactive = should_use_non_interactive(args, services.caps, payload);
    plain_output = should_use_plain_output(args, services.caps, payload);
    // Derived from the args, the capabilities and the config payload before the run context is
    // built, because the renderer's look needs plain_output.
    idle_finish_seconds = resolve_idle_finish_seconds(args, non_interactive);
    hide_session_details = should_hide_session_details(args, payload);
    renderer::StreamRendererOptions look;
    look.plain_output = plain_output;
    // run_context is emplaced only here, so ctx() must not be called before this line.
    run_context.emplace(loop, make_worker_pool(),
                        RunContext::Setup{.output = &output,
                                          .caps = services.caps,
                                          .look = std::move(look),
                                          .settings = std::move(loaded.settings),
                                          .debug = args.debug});
    const RuntimeDefaults& cfg = ctx().settings;
    console::Console& console = ctx().console;

    // --upgrade runs the installer directly on the loop and returns without connecting: 0 on
    // success, 1 on failure.
    if (args.upgrade) {
      try {
        self_upgrade(cfg.wheel_server_url, console);
        co_return 0;
      } catch (const std::exception& e) {
        console.print("[red]upgrade failed:[/red] " + escape_markup(bounded_text(failure_text(e))));
        co_return 1;
      }
    }
    // An absent or empty token returns 1 before any connection is made.
    if (!cfg.token || cfg.token->empty()) {
      console.print("[red]Missing auth token.[/red] Provide [bold]--token[/bold] or set [bold]VORNIK_AUTH_TOKEN[/bold].");
      print_purchase_credit_hint(console);
      co_return 1;
    }
    // The attachments named in the arguments are queued before connecting, so the first query
    // carries them.
    queue_attachments(turn, args, services.upload);
    auto client_config = client_config_for(cfg, loaded.credentials,
                                           {.connect_timeout_seconds = services.connect_timeout_seconds,
                                            .reconnect_backoff_seconds = services.reconnect_backoff_seconds},
                                           args.debug);
    // build_connection stores the connection in parts; connection holds its raw pointer for the
    // rest of the run.
    build_connection(ctx(), parts, {.config = std::move(client_config), .credentials = std::move(loaded.credentials)});
    connection = parts.connection.get();

    parts.interrupts = std::make_unique<LegacyInterruptHandler>(InterruptHandler::Parts{
        .run = ctx(), .turn = turn.tracker, .connection = *connection, .on_press = [this] {
          // Ctrl+C also interrupts a pending stdin read, but only once the reader exists.
          if (stdin_lines) stdin_lines->interrupt();
        }});
    parts.interrupts->install();
    if (args.debug) console.print(build_debug_line(cfg));

    auto connecting = connect();
    // A failed connect returns 1 after its message is printed; the receive task never starts.
    if (!co_await std::move(connecting)) co_return 1;
    const std::string thread_id = connection->thread_id();
    if (!thread_id.empty()) ctx().renderer.set_artifact_thread_hint(thread_id);
    // A query made only of blanks counts as none: the shell runs and the banner is shown.
    const bool query = args.query && !shown_text::trim(*args.query).empty();
    if (!query) banner();

    // receive_loop runs beside the input side for the whole session.
    auto recv_task = Task::spawn(loop, receive_loop());
    int status = 0;
    std::exception_ptr failure;
    try {
      if (query) {
        auto op = one_shot();
        status = co_await std::move(op);
      } else {
        // A failing input loop (end of input included) ends the session as /exit does.
        auto input = [this]() -> asio::awaitable<void> {
          auto op = attempt(input_loop());
          co_await std::move(op);
          ctx().stop.set();
        };
        auto input_task = Task::spawn(loop, input());
        // Stop comes from /quit, from the receive loop, or from the input task ending.
        co_await ctx().stop.wait();
        // The input task is cancelled at its current wait and joined before going on.
        if (!input_task->done()) {
          input_task->cancel();
          co_await input_task->join();
        }
      }
    } catch (...) {
      // Any failure of the one-shot or input side is held until the receive task is stopped and
      // the connection closed, then rethrown.
      failure = std::current_exception();
    }
    if (!recv_task->done()) {
      recv_task->cancel();
      co_await recv_task->join();
    }
    // Reached on every path past the connect, including a failure.
    auto close = connection->close(true);
    co_await std::move(close);
    if (failure) std::rethrow_exception(failure);
    co_return status;
  }
};

}  // namespace

// Builds the Legacy state on the caller's executor and runs it. Legacy's destructor joins the
// workers when this returns.
asio::awaitable<int> run_cli_legacy_unused(ParsedArgs args, DriverServices services) {
  auto executor = co_await asio::this_coro::executor;
  Legacy legacy(executor, std::move(args), std::move(services));
  auto op = legacy.run();
  co_return co_await std::move(op);
}

}  // namespace vornik::pilotdeck
