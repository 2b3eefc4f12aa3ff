// The two narrow interfaces between the session driver and the interactive terminal
// interface. The driver declares both: the shell implements Frontend (what the driver needs
// from a person at the terminal) and calls SessionControl (what a shell command may ask of
// the running session). The driver never includes the shell.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "cargate/cargate.hpp"
#include "config/errors.hpp"
#include "config/run_modes.hpp"
#include "config/runtime_settings.hpp"
#include "driver/constants.hpp"
#include "console/console.hpp"
#include "memlog/memlog.hpp"
#include "platform/terminal_caps.hpp"
#include "renderer/renderer.hpp"

namespace vornik::terminal {
class Output;
}

namespace vornik::pilotdeck {

// What the prompt line shows for one read.
struct InteractivePromptState {
  std::optional<std::string> language;
  std::optional<std::string> thread_id;
  int pending_attachment_count = 0;
  bool hide_session_details = false;
};

// Question text -> answer text in question order: the object sent under "answers".
using AskAnswers = nlohmann::ordered_json;

struct AskAnswerOptions {
  bool non_interactive = false;
  std::string default_freeform_answer{DEFAULT_FREEFORM_ANSWER};  // the older loop passes its own
  // Print no header or automatic-answer notes, and never open the form.
  bool suppress_output = false;
};

enum class LineStatus { line, end_of_input, interrupted };
struct LineRead {
  LineStatus status = LineStatus::line;
  std::string text;  // as typed, without its line end
};

// What a shell command may ask of the running session.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // The bound thread id, "" while none is bound.
  virtual std::string thread_id() const = 0;
  virtual const RuntimeDefaults& settings() const = 0;
  // The queued attachments; commands edit them in place, the next query takes them.
  virtual std::vector<cargate::LocalAttachment>& attachments() = 0;
  // The saved sessions, once every record this run has queued for them is written.
  virtual boost::asio::awaitable<const memlog::VornikMemlog*> saved_sessions() = 0;
  // Prepare the session for a new connection, then reconnect to a fresh thread or to the
  // given one. A failed reconnect throws its failure; the prompt is not left waiting.
  virtual boost::asio::awaitable<void> start_new_thread() = 0;
  virtual boost::asio::awaitable<void> resume_thread(std::string thread_id) = 0;
  virtual boost::asio::awaitable<void> send_interrupt() = 0;
  // Ends the session (as /exit does).
  virtual void stop() = 0;
  // Draws the session banner (when the run shows one).
  virtual void draw_banner() = 0;
  // Shows a failure as the error report; a connection failure is classified as one.
  virtual void report(std::exception_ptr failure, bool connection_failure = false) = 0;
  virtual void report(CliErrorInfo info) = 0;
};

// What the driver needs from the person at the terminal.
class Frontend {
 public:
  virtual ~Frontend() = default;
  // The line-editor prompt is in use: it waits while a resumed thread's history is replayed.
  virtual bool uses_line_editor() const = 0;
  // One line of the shell; end of input and Ctrl+C at the prompt are statuses, not errors.
  virtual boost::asio::awaitable<LineRead> read_line(InteractivePromptState state) = 0;
  // Runs `line` (trimmed) when it is a shell command; false: the driver sends it as a query.
  virtual boost::asio::awaitable<bool> run_command(std::string line) = 0;
  // One answer per question (inline form, plain prompts or automatic answers); nothing when
  // the person left the questions with Ctrl+C, and then no answer is sent.
  virtual boost::asio::awaitable<std::optional<AskAnswers>> collect_answers(renderer::AskPromptRequest request,
                                                                             AskAnswerOptions options) = 0;
  // A Ctrl+C reached the program's handler: a plain prompt waiting for a line gives up, and
  // keys typed before it are dropped.
  virtual void interrupted() {}
  // A Ctrl+C, or the end of the session, while a shell command that can be stopped runs
  // (/upgrade): it is told to stop and says so itself. True when one was running.
  virtual bool stop_command() { return false; }
  // From the query's send until its end, and while the prompt is held: keys typed meanwhile
  // are neither echoed into the output nor lost, but kept for the next prompt (until it opens).
  virtual void turn_running(bool running) { (void)running; }
  // A warning for standard error, kept above an active prompt.
  virtual void warn(std::string_view line) = 0;
};

// What the shell gets to build its frontend once the run's console and modes are known.
struct FrontendSetup {
  boost::asio::any_io_executor executor;
  std::shared_ptr<console::Console> console;
  terminal::Output& output;  // the console's; a terminal opened on it draws below what it writes
  renderer::StreamRenderer& renderer;
  const TerminalCaps& caps;
  const RunModes& modes;
  // The line-editor prompt is wanted (the shell banner is shown and the prompt shell chosen).
  bool use_line_editor = false;
  bool debug = false;
  SessionControl& session;
  // Where the shell runs its long work (the installer of /upgrade).
  boost::asio::thread_pool& workers;
};

using FrontendFactory = std::function<std::unique_ptr<Frontend>(const FrontendSetup&)>;

}  // namespace vornik::pilotdeck
