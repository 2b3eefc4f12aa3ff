// The run state of one agent session: shared by reference by the driver, its closures,
// the receive loop and the input loop, all on the one event-loop thread (no locks).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cargate/cargate.hpp"
#include "common/async.hpp"
#include "config/cli_args.hpp"
#include "config/runtime_settings.hpp"
#include "console/console.hpp"
#include "driver/ask_answering.hpp"
#include "driver/token_refresh.hpp"
#include "memlog/memlog.hpp"
#include "oauth/oauth.hpp"
#include "renderer/renderer.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::terminal {
class Terminal;
}

namespace vornik::pilotdeck {

// The shell's line-editor input object (defined by the shell).
class InteractiveShellInput;

// Ends the run with an explicit exit status (after the shutdown steps when the session
// was already handed off).
class RunExit : public std::exception {
 public:
  explicit RunExit(int status) : status_(status) {}
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return "run exit"; }

 private:
  int status_;
};

// A coroutine started on the loop that can be cancelled and awaited.
class Task {
 public:
  static std::shared_ptr<Task> spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> op);
  explicit Task(boost::asio::any_io_executor executor) : done_event(std::move(executor)) {}

  bool done() const { return done_event.is_set(); }
  // Asks the coroutine to stop at its current wait (terminal cancellation).
  void cancel();
  // Waits until the coroutine has ended, whatever the way.
  boost::asio::awaitable<void> join();
  // The failure it ended with, other than cancellation; null otherwise.
  std::exception_ptr error;

  boost::asio::cancellation_signal signal;
  vornik::async::Event done_event;
};

// What the driver takes from outside; tests replace parts of it.
struct DriverServices {
  oauth::LoginService* login = nullptr;  // required
  // Builds the shell's input object for the line-editor shell; empty or null: plain input.
  std::function<std::shared_ptr<InteractiveShellInput>(struct RunState&)> make_shell_input;
  UploadFunction upload;  // empty: cargate::upload_attachments
  AskUi ask_ui;           // empty members: the defaults of the question answering
};

struct RunState : std::enable_shared_from_this<RunState> {
  RunState(boost::asio::any_io_executor executor, ParsedArgs args, DriverServices services);
  ~RunState();
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Settings, modes and shared objects.
  ParsedArgs args;
  DriverServices services;
  bool use_prompt_shell = false;
  bool bootstrap_plain_output = false;
  std::shared_ptr<console::Console> console;
  std::shared_ptr<renderer::StreamRenderer> renderer;
  RuntimeDefaults cfg;
  bool non_interactive = false;
  bool plain_output = false;
  bool show_shell_banner = false;
  double idle_finish_seconds = 0.0;
  bool hide_session_details = false;
  boost::asio::any_io_executor loop;
  std::unique_ptr<memlog::VornikMemlog> memlog;
  std::string workspace_cwd;
  std::string workspace_branch = "-";
  std::shared_ptr<InteractiveShellInput> shell_input;
  bool interactive_live_status = false;
  bool base_live_status_enabled = true;
  std::shared_ptr<wirelet::WireletConfig> client_config;
  std::unique_ptr<wirelet::AgentWsV3Client> client;
  // Worker threads (uploads, the plain line reader); they never take SIGINT.
  std::unique_ptr<boost::asio::thread_pool> pool;
  // The terminal of the inline forms and the line editor, once one was opened.
  std::shared_ptr<terminal::Terminal> terminal;

  // Events.
  vornik::async::Event stop_event;
  vornik::async::Event query_complete_event;
  vornik::async::Event prompt_ready_event;

  // Turn, activity and interrupt state.
  bool saw_user_visible_output = false;
  bool saw_completion_activity = false;
  std::set<std::string> emitted_session_notices;
  double last_sigint_ts = 0.0;   // wall clock
  double last_activity_ts = 0.0;  // loop clock
  std::vector<cargate::LocalAttachment> pending_attachments;
  bool turn_in_progress = false;
  // Set when a lost connection ended a turn still in progress: the error text. A one-shot run
  // that ends this way has no complete answer and must not report success.
  std::optional<std::string> turn_lost_connection;

  // History replay and reconnect state.
  bool history_replay_active = false;
  bool binding_notice_pending = false;
  bool replay_boundary_pending = false;
  bool replay_user_visible_seen = false;
  bool replay_terminal_boundary_seen = false;
  std::optional<double> replay_last_message_ts;
  std::shared_ptr<boost::asio::steady_timer> replay_idle_release_task;
  int reconnect_attempt = 0;

  std::shared_ptr<Task> recv_task;
  std::shared_ptr<Task> input_task;

  // The terminal, opened on first use; routes console output above its prompt or form.
  // Null when there is no controlling terminal.
  terminal::Terminal* ensure_terminal();

  // Closures of the driver (all on the loop thread).
  bool completion_activity_reader() const { return saw_completion_activity; }
  double last_activity_reader() const { return last_activity_ts; }
  void emit_session_notice(const std::optional<std::string>& message, bool warning = false);
  void cancel_replay_idle_release();
  void release_prompt_after_replay();
  void arm_replay_idle_release();
  // Resets the per-connection state before any reconnect (also /new and /resume).
  void begin_reconnect(bool expect_history);
  // Ctrl+C: first press interrupts the turn (or says none runs); a second press within
  // 2 seconds sends terminate and ends the process with status 0 after 0.15 seconds.
  void handle_sigint();

  // The attachment records of the queued attachments (upload after the thread id is known).
  boost::asio::awaitable<std::vector<cargate::AttachmentRecord>> build_query_attachments();
  // Options of the question answering for this run.
  AskAnswerOptions ask_options() const;
};

// The failure text of a failure: its message, or the name of its kind when empty.
std::string failure_text(const std::exception& e);
std::string failure_text(std::exception_ptr e);

}  // namespace vornik::pilotdeck
