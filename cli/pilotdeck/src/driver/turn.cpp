/*
 * Runs one agent turn: the queued attachments go up (with one token refresh after an auth-like
 * failure), the query is composed and sent once the connection settles, and the turn tracker is
 * awaited. run_one_shot and run_interactive both go through send, which hands compose to the
 * connection. compose calls upload_queued and turns any upload failure into
 * TurnEnd::upload_failed. Attachments are cleared only after a successful send, so a failed upload
 * keeps them queued. upload_note and begin_output are the hooks a subclass overrides.
 */
#include "driver/turn.hpp"

#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <common/net/url.hpp>

#include "config/errors.hpp"
#include "driver/report.hpp"
#include "driver/task.hpp"
#include "platform/console_io.hpp"
#include "runtime/turn_completion.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;
using console::escape_markup;

asio::awaitable<std::vector<cargate::AttachmentRecord>> upload_attachments_with_auth_retry(
    UploadFunction upload, asio::thread_pool& workers, Credentials& credentials, const RuntimeDefaults& cfg,
    std::string thread_id, std::vector<cargate::LocalAttachment> attachments, bool debug,
    cargate::DebugSink debug_sink) {
  // An empty UploadFunction falls back to the cargate upload.
  if (!upload) upload = UploadFunction(&cargate::upload_attachments);
  cargate::UploadSettings settings;
  settings.base_url = cfg.file_api_url;
  settings.user_id = cfg.user_id;
  settings.thread_id = thread_id;
  settings.debug = debug;
  settings.debug_sink = std::move(debug_sink);
  // Each try carries the token of the moment: the second one the refreshed token.
  auto op = [&]() -> asio::awaitable<std::vector<cargate::AttachmentRecord>> {
    settings.token = credentials.token();
    return upload(workers, settings, attachments);
  };
  auto uploading = with_refreshed_token<std::vector<cargate::AttachmentRecord>>(credentials, op,
                                                                                RefreshFailure::passes_on);
  co_return co_await std::move(uploading);
}

asio::awaitable<std::vector<cargate::AttachmentRecord>> Turn::upload_queued() {
  // Nothing queued: no wait for the thread id, no console line and no upload.
  if (p_.state.attachments.empty()) co_return std::vector<cargate::AttachmentRecord>{};
  // Said plainly, instead of an upload line and an invalid-address error that both end blank.
  if (p_.run.settings.file_api_url.empty())
    throw cargate::UploadError("no file-service address is set: give one with --file-api-url or PILOTDECK_FILE_API_URL");
  // The upload needs the server's thread id, so this waits for it with a limit of 10.0. A failure
  // here reaches compose as an upload failure.
  auto wait = p_.connection.channel().wait_for_thread_id(10.0);
  std::string thread_id = co_await std::move(wait);
  const std::string count = std::to_string(p_.state.attachments.size());
  const std::string session = upload_note(thread_id);
  // The user name and password of an address are never sent; they are not shown either.
  const std::string& file_api_url = p_.run.settings.file_api_url;
  std::string via = escape_markup(net::mask_user_info(file_api_url));
  // The note is added only when masking changed the address. An address with user information gets
  // it; a plain one does not.
  if (via != escape_markup(file_api_url)) via += " (the user name and password in the address are not used)";
  p_.run.console.print("[dim]uploading " + count + " attachment(s)" + session + " via " + via + "[/dim]");
  // The upload runs on a worker.
  cargate::DebugSink debug_sink;
  // Only with --debug. The worker produces the debug lines, and on_loop ties the printer to this
  // coroutine's executor.
  if (p_.run.debug) {
    auto loop = co_await asio::this_coro::executor;
    debug_sink = on_loop(loop, debug_line_printer(p_.run.shared_console()));
  }
  auto upload = upload_attachments_with_auth_retry(p_.state.upload, p_.run.long_workers, p_.connection.credentials(),
                                                   p_.run.settings, thread_id, p_.state.attachments, p_.run.debug,
                                                   std::move(debug_sink));
  std::vector<cargate::AttachmentRecord> uploaded = co_await std::move(upload);
  p_.run.console.print("[green]uploaded " + std::to_string(uploaded.size()) + " attachment(s)" + session + "[/green]");
  co_return uploaded;
}

asio::awaitable<std::variant<AgentQuery, TurnEnd>> Turn::compose(std::string text) {
  // attempt turns any failure of the upload into a value: the address check, the thread-id wait,
  // the upload and its retry. Cancellation still propagates.
  auto op = attempt(upload_queued());
  Attempted<std::vector<cargate::AttachmentRecord>> records = co_await std::move(op);
  if (records.failure) {
    // The credentials' known secrets go to reportable_text before the failure text reaches the
    // console.
    const std::string detail = reportable_text(failure_text(records.failure), p_.connection.credentials().secrets());
    p_.run.console.print("[red]failed to upload attachments:[/red] " + escape_markup(detail));
    co_return TurnEnd::upload_failed;
  }
  // Runs only after a successful upload, so a failed upload leaves the renderer's previous turn
  // state untouched.
  begin_output();
  const RuntimeDefaults& settings = p_.run.settings;
  co_return AgentQuery{
      .text = std::move(text),
      .attachments = Json(std::move(*records.value)),
      .scenario = settings.scenario.empty() ? std::nullopt : std::optional<std::string>(settings.scenario),
      .config = settings.config_payload.is_object() ? std::optional<Json>(settings.config_payload) : std::nullopt,
      .system_prompt = p_.system_prompt,
      .language = settings.language,
  };
}

asio::awaitable<std::optional<TurnEnd>> Turn::send(std::string text, double deadline) {
  // text is captured by reference and moved into compose. It lives in this coroutine frame while
  // sending is awaited.
  auto sending = p_.connection.send_when_settled(deadline, [this, &text] { return compose(std::move(text)); });
  std::optional<TurnEnd> unsent = co_await std::move(sending);
  // Only a sent query clears the queue. Any TurnEnd, upload_failed included, leaves the
  // attachments for the next query.
  if (!unsent) p_.state.attachments.clear();
  co_return unsent;
}

std::string Turn::upload_note(const std::string&) const { return {}; }

void Turn::begin_output() { p_.run.renderer.reset_turn_state(); }

TurnEnd Turn::ended() const {
  // The tracker records a lost connection only when it cut off a query's running turn.
  if (p_.state.tracker.lost_connection()) return TurnEnd::connection_lost;
  return TurnEnd::completed;
}

asio::awaitable<TurnEnd> Turn::run_one_shot(std::string query, OneShotWait wait) {
  // The time-out bounds the whole wait: a replay held before the query counts too.
  const double timeout = wait.timeout_seconds > 0 ? wait.timeout_seconds : 0.0;  // NaN too
  // One deadline covers both phases. For example, a timeout of 30 and a send that takes 4 seconds
  // leave about 26 for wait_one_shot, which gets the deadline minus now.
  const double deadline = vornik::async::monotonic_seconds() + timeout;
  auto sending = send(std::move(query), deadline);
  if (std::optional<TurnEnd> unsent = co_await std::move(sending)) co_return *unsent;
  auto waiting = p_.state.tracker.wait_one_shot(deadline - vornik::async::monotonic_seconds(),
                                                wait.idle_finish_seconds, wait.allow_idle_finish);
  const TurnEnd seen = co_await std::move(waiting);
  // completed may still mean the connection dropped mid-turn; ended() tells the two apart.
  co_return seen == TurnEnd::completed ? ended() : seen;
}

asio::awaitable<TurnEnd> Turn::run_interactive(std::string query) {
  // Interactive sends wait for the connection without a deadline.
  auto sending = send(std::move(query), std::numeric_limits<double>::infinity());
  if (std::optional<TurnEnd> unsent = co_await std::move(sending)) co_return *unsent;
  auto waiting = wait_for_interactive_turn_completion(p_.state.tracker.ended_event(), p_.run.stop);
  co_await std::move(waiting);
  // The wait returned because of a stop rather than the turn's end.
  if (!p_.state.tracker.ended_event().is_set()) co_return TurnEnd::stopped;
  co_return ended();
}

}  // namespace vornik::pilotdeck
