#include "driver/session.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <optional>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <common/net/url.hpp>

#include "config/errors.hpp"
#include "config/run_modes.hpp"
#include "driver/connection.hpp"
#include "driver/constants.hpp"
#include "driver/input_loop.hpp"
#include "driver/interrupts.hpp"
#include "driver/receive_loop.hpp"
#include "driver/replay_gate.hpp"
#include "driver/session_parts.hpp"
#include "driver/session_records.hpp"
#include "driver/report.hpp"
#include "driver/task.hpp"
#include "driver/turn.hpp"
#include "driver/turn_tracker.hpp"
#include "driver/workspace.hpp"
#include "memlog/memlog.hpp"
#include "platform/child_process.hpp"
#include "platform/console_io.hpp"
#include "platform/env.hpp"
#include "runtime/notices.hpp"
#include "runtime/self_upgrade.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;
using console::escape_markup;

std::vector<std::string> collect_attachment_paths(const ParsedArgs& args) {
  std::vector<std::string> paths;
  if (args.attachment)
    for (const auto& p : *args.attachment) paths.push_back(p);
  if (args.attachments) {
    std::vector<std::string> items;
    boost::algorithm::split(items, *args.attachments, boost::algorithm::is_any_of(","));
    for (const std::string& item : items)
      if (std::string path = trim(item); !path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

std::string freeform_answer(const ParsedArgs& args, std::string_view otherwise) {
  return text::given(args.default_freeform_answer) ? *args.default_freeform_answer : std::string(otherwise);
}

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
  std::string url = net::mask_user_info(cfg.url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return "[dim]debug: session_id=" + escape_markup(thread_id) + "  user_id=" + escape_markup(user_id) +
         "\n  ws_url: " + escape_markup(url) + "/" + escape_markup(user_id) + "?" + escape_markup(query) + "[/dim]";
}

namespace {

// The renderer's look for the run's output mode.
renderer::StreamRendererOptions look_for(bool plain_output, bool sticky_plan) {
  renderer::StreamRendererOptions look;
  look.plain_output = plain_output;
  look.render_profile = std::string(plain_output ? renderer::RENDER_PROFILE_IM : renderer::RENDER_PROFILE_TERMINAL);
  look.sticky_collection_plan_live = sticky_plan;
  return look;
}

// The live driver's parts: the shared ones, the frontend and the receive loop's task.
struct LiveParts : SessionParts {
  using SessionParts::SessionParts;
  std::unique_ptr<Frontend> frontend;
  std::shared_ptr<Task> recv_task;
};

// One run: the settings' bootstrap, then the run's context and the session's parts. The
// shell reaches it only through SessionControl.
class Session final : public SessionControl {
 public:
  Session(asio::any_io_executor executor, ParsedArgs args, DriverServices services)
      : executor_(executor),
        args_(std::move(args)),
        services_(std::move(services)),
        workspace_(executor) {}

  // The frontend (and its terminal) goes first, then the workers are joined while what they
  // use is still here.
  ~Session() override {
    if (parts_) parts_->frontend.reset();
    if (run_) {
      run_->long_workers.join();
      run_->workers.join();
    }
  }

  // The whole run; any failure left unhandled is reported and ends it with status 1.
  asio::awaitable<int> run();

  // SessionControl
  std::string thread_id() const override { return parts_->connection->thread_id(); }
  const RuntimeDefaults& settings() const override { return run_->settings; }
  std::vector<cargate::LocalAttachment>& attachments() override { return parts_->turn.attachments; }
  asio::awaitable<const memlog::VornikMemlog*> saved_sessions() override {
    // A thread change just made is recorded once its connection binds the thread, which
    // also gives the prompt back: that comes first, then the writes queued so far.
    vornik::async::Event& bound = parts_->gate->prompt_ready();
    if (!bound.is_set()) co_await bound.wait_for(vornik::async::seconds(SAVED_SESSIONS_BINDING_WAIT_SECONDS));
    co_await parts_->records->drain();
    co_return parts_->memlog.get();
  }
  asio::awaitable<void> start_new_thread() override {
    auto op = parts_->connection->reconnect(true);
    co_await std::move(op);
  }
  asio::awaitable<void> resume_thread(std::string thread_id) override {
    auto op = parts_->connection->reconnect(false, std::move(thread_id));
    co_await std::move(op);
  }
  asio::awaitable<void> send_interrupt() override {
    auto op = parts_->connection->send_interrupt();
    co_await std::move(op);
  }
  void stop() override { run_->stop.set(); }
  void draw_banner() override {
    if (!modes_.show_shell_banner) return;
    const RuntimeDefaults& cfg = run_->settings;
    run_->renderer.render_banner(net::mask_user_info(cfg.url), cfg.user_id.value_or(""),
                                 parts_->connection->thread_id(), cfg.language, modes_.hide_session_details);
  }
  void report(std::exception_ptr failure, bool connection_failure) override {
    report_failure(run_->renderer, failure, connection_failure, args_.debug, secrets());
  }
  void report(CliErrorInfo info) override { report_error(run_->renderer, std::move(info), args_.debug, secrets()); }

 private:
  std::vector<std::string> secrets() const {
    if (parts_ && parts_->connection) return parts_->connection->credentials().secrets();
    // Before the session (--upgrade): the load's credentials are not handed on yet.
    if (credentials_) return credentials_->secrets();
    return {};
  }

  asio::awaitable<int> run_steps();
  asio::awaitable<std::optional<LoadedSettings>> load_settings(const std::shared_ptr<console::Console>& console,
                                                               renderer::StreamRenderer& renderer);
  int upgrade();
  void build_session_objects();
  asio::awaitable<bool> connect_with_refresh();
  bool one_shot() const { return args_.query && !args_.query->empty(); }
  asio::awaitable<int> one_shot_road();
  asio::awaitable<int> interactive_road();
  asio::awaitable<void> input_loop();
  asio::awaitable<void> guarded_input_loop();
  asio::awaitable<void> shutdown();
  Turn make_turn() {
    return Turn({.run = *run_,
                 .connection = *parts_->connection,
                 .state = parts_->turn,
                 .system_prompt = args_.system_prompt});
  }
  void print_thread_hint();

  asio::any_io_executor executor_;
  ParsedArgs args_;
  DriverServices services_;
  Workspace workspace_;
  RunModes modes_;
  // What the parts share, once the settings are loaded.
  std::optional<RunContext> run_;
  // The run's token from the load until the connection takes it.
  std::optional<Credentials> credentials_;
  std::unique_ptr<LiveParts> parts_;
};

asio::awaitable<std::optional<LoadedSettings>> Session::load_settings(
    const std::shared_ptr<console::Console>& console, renderer::StreamRenderer& renderer) {
  LoadOptions options;
  options.login_console = console;
  options.caps = services_.caps;
  try {
    auto op = load_runtime_defaults(args_, *services_.login, options);
    co_return co_await std::move(op);
  } catch (const std::exception&) {
    report_failure(renderer, std::current_exception(), false, args_.debug);
  }
  co_return std::nullopt;
}

int Session::upgrade() {
  // The installer runs in a process group of its own, out of the terminal's Ctrl+C: the press
  // stops it here, then ends the run as any other interrupt left unhandled does.
  std::optional<InterruptPipe> interrupt(std::in_place);
  try {
    self_upgrade(run_->settings.wheel_server_url, run_->console, SELF_UPGRADE_TIME_LIMIT_SECONDS, interrupt->fd());
  } catch (const UpgradeInterrupted&) {
    interrupt.reset();
    ::raise(SIGINT);
    return 0;
  } catch (const std::exception& e) {
    report(CliErrorInfo{"config", "Upgrade failed.", "Check the wheel server URL and network connectivity, then retry.",
                        failure_text(e)});
    return 1;
  }
  return 0;
}

void Session::build_session_objects() {
  parts_ = std::make_unique<LiveParts>(executor_);
  terminal::Output* output = services_.output;
  // The store warns on the worker that reads or writes its file.
  parts_->memlog = std::make_unique<memlog::VornikMemlog>(
      std::nullopt, on_loop(executor_, [output](std::string_view line) {
        print_error_line(*output, "vornik: warning: " + std::string(line));
      }));
  queue_attachments(parts_->turn, args_, services_.upload);

  // From here on the run's token lives in the connection's credentials only: the settings'
  // token fields are cleared so nothing reads a stale one. The query payload's "user_token"
  // is the one copy kept on purpose: queries carry the start-up token even after a refresh.
  RuntimeDefaults& cfg = run_->settings;
  Credentials credentials = std::move(*credentials_);
  credentials_.reset();
  cfg.token.reset();
  cfg.configured_tokens.reset();
  auto client_config = client_config_for(cfg, credentials,
                                         {.connect_timeout_seconds = services_.connect_timeout_seconds,
                                          .reconnect_backoff_seconds = services_.reconnect_backoff_seconds},
                                         args_.debug);
  build_gate(*run_, *parts_, modes_.base_live_status_enabled);
  build_connection(*run_, *parts_,
                   {.config = std::move(client_config), .credentials = std::move(credentials), .one_shot = one_shot()});

  FrontendSetup setup{.executor = executor_,
                      .console = run_->shared_console(),
                      .output = *services_.output,
                      .renderer = run_->renderer,
                      .caps = services_.caps,
                      .modes = modes_,
                      .use_line_editor = modes_.show_shell_banner && modes_.use_prompt_shell,
                      .debug = args_.debug,
                      .session = *this,
                      .workers = run_->long_workers};
  parts_->frontend = services_.make_frontend(setup);
  build_records(*run_, *parts_, workspace_, *parts_->frontend);
  // A run that opens a given thread takes in its history before anything is read or sent:
  // replayed questions and ends of turns are history, not the first query's. A run that asked
  // for none goes on at once; a thread with history the service binds anyway is still taken
  // as history when its binding comes. The line-editor shell announces the binding of a
  // given thread.
  parts_->gate->start(cfg.explicit_thread_id, parts_->frontend->uses_line_editor() && cfg.explicit_thread_id);
  run_->renderer.set_live_status_enabled(modes_.base_live_status_enabled);

  Frontend* frontend = parts_->frontend.get();
  parts_->interrupts = std::make_unique<InterruptHandler>(InterruptHandler::Parts{
      .run = *run_,
      .turn = parts_->turn.tracker,
      .connection = *parts_->connection,
      .on_press = [frontend] { frontend->interrupted(); },
      .take_press = [frontend] { return frontend->stop_command(); },
  });

  build_receive_loop(*run_, *parts_, modes_, *parts_->frontend, freeform_answer(args_, DEFAULT_FREEFORM_ANSWER));
}

asio::awaitable<bool> Session::connect_with_refresh() {
  auto op = attempt(parts_->connection->open());
  std::exception_ptr failure = co_await std::move(op);
  if (!failure) co_return true;
  report(failure, true);
  co_return false;
}

void Session::print_thread_hint() {
  // The command-line flag only: a run hidden by the environment or the host still gets it.
  // An id past the store's bound was refused with a warning when it was bound: it is not
  // echoed (three times) either.
  const std::string thread_id = parts_->connection->thread_id();
  if (parts_->turn.tracker.saw_user_visible_output() && memlog::storable_thread_id(thread_id) &&
      !args_.hide_session_details)
    run_->renderer.render_session_notice(build_one_shot_thread_hint(thread_id));
}

asio::awaitable<int> Session::one_shot_road() {
  parts_->recv_task = Task::spawn(executor_, parts_->receive_loop->run());
  OneShotWait wait{.timeout_seconds = static_cast<double>(args_.timeout),
                   .idle_finish_seconds = modes_.idle_finish_seconds,
                   .allow_idle_finish = modes_.non_interactive};
  Turn turn = make_turn();
  auto op = turn.run_one_shot(*args_.query, wait);
  const TurnEnd outcome = co_await std::move(op);
  // A closing text starts on its own line, not after the answer's last words.
  if (outcome == TurnEnd::timeout || outcome == TurnEnd::idle_finish) run_->renderer.ensure_line_start();
  int status = 0;
  switch (outcome) {
    case TurnEnd::upload_failed:
      // The query was never sent: a caller must not read this run as answered.
      run_->stop.set();
      co_return 1;
    case TurnEnd::idle_finish:
      if (modes_.non_interactive && !parts_->turn.tracker.saw_user_visible_output()) {
        report(CliErrorInfo{"config", "No final answer received.",
                            "The server stopped after internal activity without a user-visible reply. Retry with "
                            "--debug to inspect raw events.",
                            std::nullopt});
        co_return 1;
      }
      if (!modes_.plain_output)
        run_->console.print("[dim]No explicit complete received after idle period; returning latest output.[/dim]");
      break;
    case TurnEnd::timeout:
      if (modes_.non_interactive && parts_->turn.tracker.saw_user_visible_output()) {
        if (!modes_.plain_output)
          run_->console.print("[dim]No explicit complete received; returning latest output.[/dim]");
      } else {
        run_->console.print("[red]Timed out waiting for complete (" + std::to_string(args_.timeout) + "s)[/red]");
        // No answer came: a caller must not read this run as answered.
        status = 1;
      }
      break;
    case TurnEnd::connection_lost:
      // A cut-off answer is a failed run. The receive loop reports the loss itself when it
      // gives up (and stops the session); otherwise it is only pausing before a reconnect
      // this run will not await.
      if (!run_->stop.is_set())
        report(std::make_exception_ptr(std::runtime_error(*parts_->turn.tracker.lost_connection())), true);
      status = 1;
      break;
    case TurnEnd::completed:
    case TurnEnd::reconnect:
    case TurnEnd::stopped:
      break;
  }
  run_->renderer.flush_deferred_output();
  print_thread_hint();
  run_->stop.set();
  co_return status;
}

asio::awaitable<void> Session::input_loop() {
  Turn turn = make_turn();
  InputLoop loop(InputLoop::Parts{
      .run = *run_,
      .frontend = *parts_->frontend,
      .turn = turn,
      // Piped lines wait for the replay of a resumed thread as the terminal prompt does: sent
      // during it, their turn's question would be taken for replayed history.
      .prompt_ready = &parts_->gate->prompt_ready(),
      // A question is answered before anything else is read: its form owns the keys.
      .no_question = &parts_->turn.tracker.no_question(),
      .prompt_state =
          [this] {
            InteractivePromptState state;
            state.language = run_->settings.language;
            state.thread_id = parts_->connection->thread_id();
            state.pending_attachment_count = static_cast<int>(parts_->turn.attachments.size());
            state.hide_session_details = modes_.hide_session_details;
            return state;
          },
      .on_interrupt = [this] { parts_->interrupts->press(); },
      // The shell's failures are the connection's (a send or a reconnect), never the
      // command line's.
      .report = [this](std::exception_ptr failure) { report(failure, true); },
  });
  auto op = loop.run();
  co_await std::move(op);
}

// A failure of the input loop ends the session instead of leaving the driver waiting.
asio::awaitable<void> Session::guarded_input_loop() {
  auto op = attempt(input_loop());
  std::exception_ptr failure = co_await std::move(op);
  if (failure)
    report(CliErrorInfo{"config", "Interactive shell failed.", "Restart the CLI.", failure_text(failure)});
  run_->stop.set();
}

asio::awaitable<int> Session::interactive_road() {
  // The input loop takes its first step first: keys typed once the replayed history shows are
  // then already kept for the prompt, not echoed into it.
  auto input_task = Task::spawn(executor_, guarded_input_loop());
  parts_->recv_task = Task::spawn(executor_, parts_->receive_loop->run());
  co_await run_->stop.wait();
  // A /upgrade under way ends with the session (its worker is waited for at the end).
  parts_->frontend->stop_command();
  if (!input_task->done()) {
    input_task->cancel();
    co_await input_task->join();
  }
  co_return 0;
}

asio::awaitable<void> Session::shutdown() {
  parts_->turn.tracker.end(TurnEnd::stopped);
  parts_->gate->cancel();
  if (parts_->recv_task && !parts_->recv_task->done()) {
    parts_->recv_task->cancel();
    co_await parts_->recv_task->join();
  }
  auto close = parts_->connection->close(true);
  co_await std::move(close);
  // The saved sessions are written before the run ends.
  auto written = parts_->records->drain();
  co_await std::move(written);
}

asio::awaitable<int> Session::run() {
  auto op = attempt(run_steps());
  Attempted<int> run = co_await std::move(op);
  if (run.value) co_return *run.value;
  if (run_) report(run.failure, false);
  co_return 1;
}

asio::awaitable<int> Session::run_steps() {
  // Bootstrap: a console and a renderer that can report a settings failure.
  const TerminalCaps& caps = services_.caps;
  std::optional<LoadedSettings> loaded;
  auto workers = make_worker_pool();
  {
    const bool bootstrap_plain_output = should_use_plain_output(args_, caps);
    auto console = build_console(bootstrap_plain_output, caps, *services_.output);
    renderer::StreamRendererOptions look = look_for(bootstrap_plain_output, false);
    look.console = console;
    renderer::StreamRenderer renderer(std::move(look));
    // The branch query runs beside the login lookup and the connection.
    if (!args_.upgrade) workspace_.start(*workers);
    auto loading = load_settings(console, renderer);
    loaded = co_await std::move(loading);
    if (!loaded) co_return 1;
    try {
      modes_ = decide_run_modes(args_, caps, loaded->settings.config_payload);
    } catch (const std::exception&) {
      report_failure(renderer, std::current_exception(), false, args_.debug);
      co_return 1;
    }
  }
  run_.emplace(executor_, std::move(workers),
               RunContext::Setup{.output = services_.output,
                                 .caps = caps,
                                 .look = look_for(modes_.plain_output,
                                                  modes_.show_shell_banner ? modes_.use_prompt_shell : false),
                                 .settings = std::move(loaded->settings),
                                 .debug = args_.debug});
  credentials_.emplace(std::move(loaded->credentials));

  if (args_.upgrade) co_return upgrade();

  try {
    validate_runtime_contract(run_->settings);
  } catch (const std::exception&) {
    report(std::current_exception(), false);
    co_return 1;
  }

  build_session_objects();
  parts_->interrupts->install();
  if (args_.debug) run_->console.print(build_debug_line(run_->settings));

  auto connecting = connect_with_refresh();
  if (!co_await std::move(connecting)) co_return 1;

  const std::string thread_id = parts_->connection->thread_id();
  if (!thread_id.empty()) run_->renderer.set_artifact_thread_hint(thread_id);
  draw_banner();

  // Hand-off: whatever way the session ends, the shutdown steps run.
  int status = 0;
  std::exception_ptr failure;
  try {
    if (one_shot()) {
      auto road = one_shot_road();
      status = co_await std::move(road);
    } else {
      auto road = interactive_road();
      status = co_await std::move(road);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto down = shutdown();
  co_await std::move(down);
  // A receive loop that failed has reported it; the session has failed with it.
  if (parts_->receive_loop->failed()) status = 1;
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    // Failures no road handles (a failed send of the one-shot query) end the run with 1.
    report(failure, false);
    status = 1;
  }
  co_return status;
}

}  // namespace

asio::awaitable<int> run_cli(ParsedArgs args, DriverServices services) {
  if (!services.output) throw std::invalid_argument("a session needs an output");
  auto executor = co_await asio::this_coro::executor;
  Session session(executor, std::move(args), std::move(services));
  auto run = session.run();
  co_return co_await std::move(run);
}

}  // namespace vornik::pilotdeck
