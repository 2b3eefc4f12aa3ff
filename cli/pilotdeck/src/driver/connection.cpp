#include "driver/connection.hpp"

#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/constants.hpp"
#include "driver/task.hpp"
#include "platform/console_io.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

asio::awaitable<std::string> ClientQueryChannel::wait_for_thread_id(double timeout_seconds) {
  auto op = client_.wait_for_thread_id(timeout_seconds);
  co_return co_await std::move(op);
}

asio::awaitable<void> ClientQueryChannel::send_query(AgentQuery query) {
  std::optional<Json> list = std::move(query.attachments);
  auto op = client_.send_query(std::move(query.text), std::move(list), std::move(query.scenario),
                               std::move(query.config), std::move(query.system_prompt), std::move(query.language));
  co_await std::move(op);
}

AgentConnection::AgentConnection(Parts parts)
    : p_(std::move(parts)),
      client_(std::make_shared<wirelet::AgentWsV3Client>(p_.run.executor, p_.config)),
      channel_(*client_),
      settled_(p_.run.executor) {
  settled_.set();
  if (p_.gate) {
    std::weak_ptr<wirelet::AgentWsV3Client> queued = client_;
    p_.gate->watch_backlog([queued] {
      auto c = queued.lock();
      return c && !c->incoming_queue().empty();
    });
  }
  // A refreshed token reaches the next connect through the client's own interface. Nothing the
  // service sends is drawn, nor shown in a debug line, with a secret of the run in it (the
  // token a refresh replaced included: queries go on carrying it).
  std::weak_ptr<wirelet::AgentWsV3Client> client = client_;
  renderer::StreamRenderer* renderer = &p_.run.renderer;
  Credentials* credentials = &p_.credentials;
  client_->set_secrets(credentials->secrets());
  renderer->set_secrets(credentials->secrets());
  p_.credentials.on_refresh([client, renderer, credentials](const std::string& token) {
    std::vector<std::string> secrets = credentials->secrets();
    if (auto c = client.lock()) {
      c->set_user_token(token);
      c->set_secrets(secrets);
    }
    renderer->set_secrets(std::move(secrets));
  });
  p_.credentials.refresh_on(p_.run.workers);
}

asio::awaitable<void> AgentConnection::open() {
  auto op = with_refreshed_token<void>(p_.credentials, [this] { return client_->connect(); });
  co_await std::move(op);
  if (p_.gate) p_.gate->connected();
}

void AgentConnection::prepare() {
  settled_.clear();
  ++generation_;
  p_.turn.end(TurnEnd::reconnect);
  p_.run.renderer.stop_thinking_status();
  if (p_.gate) p_.gate->begin_reconnect();
}

asio::awaitable<void> AgentConnection::reconnect(bool new_thread, std::optional<std::string> thread_id) {
  prepare();
  auto op = reconnect_prepared(new_thread, std::move(thread_id));
  co_await std::move(op);
}

asio::awaitable<void> AgentConnection::reconnect_prepared(bool new_thread, std::optional<std::string> thread_id) {
  std::exception_ptr failure;
  try {
    auto op = client_->reconnect(new_thread, std::move(thread_id));
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  settled_.set();
  broken_ = static_cast<bool>(failure);
  if (failure) {
    if (p_.gate) p_.gate->abandon_reconnect();
    std::rethrow_exception(failure);
  }
  if (p_.gate) p_.gate->connected();
}

asio::awaitable<void> AgentConnection::reopen() {
  print_console_notice(p_.run.console, "\nNot connected. Reconnecting...", "yellow");
  // The thread named may have history: it is replayed before anything is sent.
  auto op = with_refreshed_token<void>(p_.credentials, [this] { return reconnect(); });
  co_await std::move(op);
}

asio::awaitable<bool> AgentConnection::recover(std::string detail, bool turn_cut_off) {
  // Nothing would use a new connection: neither a refresh nor a reconnect is begun.
  if (turn_cut_off && !p_.reconnect_under_cut_off_turn) {
    print_console_notice(p_.run.console, "\nConnection lost.", "yellow");
    co_return false;
  }
  if (looks_like_auth_error(detail)) {
    // No counted reconnect and no notice: one refresh, one reconnect.
    auto refreshing = refresh_once(p_.credentials, RefreshFailure::counts_as_none);
    if (!co_await std::move(refreshing)) co_return false;
    auto op = attempt(reconnect());
    if (co_await std::move(op)) co_return false;
    reconnects_in_a_row_ = 0;
    co_return true;
  }
  const int attempts = p_.config->reconnect_attempts;
  if (reconnects_in_a_row_ >= attempts) co_return false;
  const int n = ++reconnects_in_a_row_;
  const double backoff = p_.config->reconnect_backoff_seconds * std::pow(2.0, n - 1);
  print_console_notice(p_.run.console,
                       "\nConnection lost. Reconnecting (attempt " + std::to_string(n) + "/" +
                           std::to_string(attempts) + ")...",
                       "yellow");
  // Before the pause, so the prompt and a turn being sent wait for the new connection.
  prepare();
  auto pause = vornik::async::sleep_for(vornik::async::seconds(backoff));
  co_await std::move(pause);
  auto op = attempt(reconnect_prepared());
  co_return !co_await std::move(op);
}

asio::awaitable<bool> AgentConnection::wait_settled(double deadline) {
  // Bounded: a reconnect by its attempts, a held replay by its quiet periods, the agent's
  // own turn by its quiet spell; only a question waits for its answer.
  for (;;) {
    vornik::async::Event* event = nullptr;
    if (!settled_.is_set()) {
      event = &settled_;
    } else if (p_.gate && !p_.gate->prompt_ready().is_set()) {
      event = &p_.gate->prompt_ready();
    } else {
      auto agent = p_.turn.wait_for_agent(AGENT_TURN_QUIET_SECONDS, deadline);
      if (!co_await std::move(agent)) co_return false;
      // A reconnect or a replay may have begun meanwhile.
      if (settled_.is_set() && (!p_.gate || p_.gate->prompt_ready().is_set())) co_return true;
      continue;
    }
    const double left = deadline - vornik::async::monotonic_seconds();
    if (left <= 0) co_return false;
    co_await event->wait_for(vornik::async::seconds(left));
  }
}

asio::awaitable<std::optional<TurnEnd>> AgentConnection::send_when_settled(double deadline, ComposeQuery compose) {
  // A line typed while the connection is being re-opened waits for it instead of meeting
  // the closed one, and a query waits for the end of a replayed history (and for an open
  // question) so that its answer is not taken for part of it.
  if (!co_await wait_settled(deadline)) co_return TurnEnd::timeout;
  // A reconnect that failed ended the session, and its report stands for this query too.
  if (p_.run.stop.is_set()) co_return TurnEnd::stopped;
  // A thread change that found no connection left none: this query opens one (or reports
  // why it cannot).
  if (broken_) {
    co_await reopen();
    if (!co_await wait_settled(deadline)) co_return TurnEnd::timeout;
  }
  p_.turn.prepare();
  unsigned generation = generation_;
  auto composing = compose();
  std::variant<AgentQuery, TurnEnd> composed = co_await std::move(composing);
  if (const TurnEnd* unsent = std::get_if<TurnEnd>(&composed)) co_return *unsent;
  const AgentQuery& query = std::get<AgentQuery>(composed);
  for (;;) {
    // A connection lost while the query was being made belongs to this turn: the query goes
    // out on the new connection, or the turn fails with the connection's report.
    if (!co_await wait_settled(deadline)) co_return TurnEnd::timeout;
    if (generation_ != generation) {
      if (p_.run.stop.is_set()) co_return TurnEnd::connection_lost;
      // The loss ended nothing that was sent: the turn starts on the new connection.
      p_.turn.prepare();
      generation = generation_;
    }
    auto sending = attempt(channel().send_query(query));
    std::exception_ptr failed = co_await std::move(sending);
    if (!failed) break;
    // The loss may be found by the send before the receive loop hears of it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!reconnecting() && generation_ == generation) std::rethrow_exception(failed);
  }
  p_.turn.started();
  // A binding after the query is its turn's.
  if (p_.gate) p_.gate->on_query_sent();
  co_return std::nullopt;
}

}  // namespace vornik::pilotdeck
