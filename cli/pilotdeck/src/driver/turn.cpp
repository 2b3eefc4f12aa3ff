#include "driver/turn.hpp"

#include "config/errors.hpp"
#include "driver/report.hpp"
#include "driver/task.hpp"
#include "runtime/turn_completion.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::pilotdeck {

namespace asio = boost::asio;
using console::escape_markup;

asio::awaitable<std::vector<cargate::AttachmentRecord>> upload_attachments_with_auth_retry(
    UploadFunction upload, asio::thread_pool& workers, Credentials& credentials, const RuntimeDefaults& cfg,
    std::string thread_id, std::vector<cargate::LocalAttachment> attachments, bool debug) {
  if (!upload) upload = UploadFunction(&cargate::upload_attachments);
  cargate::UploadSettings settings;
  settings.base_url = cfg.file_api_url;
  settings.user_id = cfg.user_id;
  settings.thread_id = thread_id;
  settings.debug = debug;
  // Each try carries the token of the moment: the second one the refreshed token.
  auto op = [&]() -> asio::awaitable<std::vector<cargate::AttachmentRecord>> {
    settings.token = credentials.token();
    return upload(workers, settings, attachments);
  };
  auto uploading = with_refreshed_token<std::vector<cargate::AttachmentRecord>>(credentials, op,
                                                                                RefreshFailure::passes_on);
  co_return co_await std::move(uploading);
}

asio::awaitable<std::string> ClientQueryChannel::wait_for_thread_id(double timeout_seconds) {
  auto op = client_.wait_for_thread_id(timeout_seconds);
  co_return co_await std::move(op);
}

asio::awaitable<void> ClientQueryChannel::send_query(std::string query, Json attachments,
                                                     std::optional<std::string> scenario, std::optional<Json> config,
                                                     std::optional<std::string> system_prompt,
                                                     std::optional<std::string> language) {
  std::optional<Json> list = std::move(attachments);
  auto op = client_.send_query(std::move(query), std::move(list), std::move(scenario), std::move(config),
                               std::move(system_prompt), std::move(language));
  co_await std::move(op);
}

asio::awaitable<std::vector<cargate::AttachmentRecord>> Turn::upload_queued() {
  if (p_.attachments.empty()) co_return std::vector<cargate::AttachmentRecord>{};
  auto wait = p_.channel.wait_for_thread_id(10.0);
  std::string thread_id = co_await std::move(wait);
  const std::string count = std::to_string(p_.attachments.size());
  const std::string session = p_.older_loop_style ? " (session_id=" + escape_markup(thread_id) + ")" : "";
  p_.console.print("[dim]uploading " + count + " attachment(s)" + session + " via " + escape_markup(p_.cfg.file_api_url) +
                   "[/dim]");
  auto upload = upload_attachments_with_auth_retry(p_.upload, p_.workers, p_.credentials, p_.cfg, thread_id,
                                                   p_.attachments, p_.debug);
  std::vector<cargate::AttachmentRecord> uploaded = co_await std::move(upload);
  p_.console.print("[green]uploaded " + std::to_string(uploaded.size()) + " attachment(s)" + session + "[/green]");
  co_return uploaded;
}

asio::awaitable<std::optional<TurnOutcome>> Turn::send(std::string query) {
  // A line typed while the connection is being re-opened waits for it instead of meeting
  // the closed one.
  if (p_.connection) co_await p_.connection->wait_settled();
  // A reconnect that failed ended the session, and its report stands for this line too.
  if (p_.stop.is_set()) co_return TurnOutcome::stopped;
  p_.tracker.prepare();
  unsigned generation = p_.connection ? p_.connection->generation() : 0;
  auto op = attempt(upload_queued());
  Attempted<std::vector<cargate::AttachmentRecord>> records = co_await std::move(op);
  if (records.failure) {
    const std::string detail = mask_secrets(bounded_text(failure_text(records.failure)), p_.credentials.secrets());
    p_.console.print("[red]failed to upload attachments:[/red] " + escape_markup(detail));
    co_return TurnOutcome::upload_failed;
  }
  if (!p_.older_loop_style) p_.renderer.reset_turn_state();
  Json attachment_list = Json(std::move(*records.value));
  std::optional<std::string> scenario;
  if (!p_.cfg.scenario.empty()) scenario = p_.cfg.scenario;
  std::optional<Json> config;
  if (p_.cfg.config_payload.is_object()) config = p_.cfg.config_payload;
  for (;;) {
    // A connection lost while the attachments went up belongs to this turn: the query goes
    // out on the new connection, or the turn fails with the connection's report.
    if (p_.connection) {
      co_await p_.connection->wait_settled();
      if (p_.connection->generation() != generation) {
        if (p_.stop.is_set()) co_return TurnOutcome::connection_lost;
        // The loss ended nothing that was sent: the turn starts on the new connection.
        p_.tracker.prepare();
        generation = p_.connection->generation();
      }
    }
    auto sending = attempt(p_.channel.send_query(query, attachment_list, scenario, config, p_.system_prompt,
                                                 p_.cfg.language));
    std::exception_ptr failed = co_await std::move(sending);
    if (!failed) break;
    // The loss may be found by the send before the receive loop hears of it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!p_.connection || (!p_.connection->reconnecting() && p_.connection->generation() == generation))
      std::rethrow_exception(failed);
  }
  p_.tracker.started();
  p_.attachments.clear();
  co_return std::nullopt;
}

TurnOutcome Turn::ended() const {
  if (p_.tracker.lost_connection()) return TurnOutcome::connection_lost;
  return TurnOutcome::completed;
}

asio::awaitable<TurnOutcome> Turn::run_one_shot(std::string query, OneShotWait wait) {
  auto sending = send(std::move(query));
  if (std::optional<TurnOutcome> unsent = co_await std::move(sending)) co_return *unsent;
  QueryCompletionOptions options;
  options.timeout_seconds = wait.timeout_seconds;
  options.idle_finish_seconds = wait.idle_finish_seconds;
  options.allow_idle_finish = wait.allow_idle_finish;
  TurnTracker& tracker = p_.tracker;
  options.saw_completion_activity = [&tracker] { return tracker.saw_completion_activity(); };
  options.last_activity_at = [&tracker] { return tracker.last_activity_at(); };
  auto waiting = wait_for_query_completion(tracker.ended_event(), options);
  switch (co_await std::move(waiting)) {
    case QueryCompletion::timeout: co_return TurnOutcome::timeout;
    case QueryCompletion::idle_finish: co_return TurnOutcome::idle_finish;
    case QueryCompletion::completed: break;
  }
  co_return ended();
}

asio::awaitable<TurnOutcome> Turn::run_interactive(std::string query) {
  auto sending = send(std::move(query));
  if (std::optional<TurnOutcome> unsent = co_await std::move(sending)) co_return *unsent;
  auto waiting = wait_for_interactive_turn_completion(p_.tracker.ended_event(), p_.stop);
  co_await std::move(waiting);
  if (!p_.tracker.ended_event().is_set()) co_return TurnOutcome::stopped;
  co_return ended();
}

}  // namespace vornik::pilotdeck
