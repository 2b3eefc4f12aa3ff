#include <wirelet/wirelet.hpp>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <common/json_truth.hpp>
#include <common/net/url.hpp>
#include <common/random_id.hpp>
#include <common/secret_mask.hpp>
#include <common/text.hpp>

#include "connection.hpp"
#include "decode.hpp"

namespace vornik::wirelet {

namespace asio = boost::asio;
using asio::awaitable;

namespace {


Json type_only(const char* type) {
  Json payload = Json::object();
  payload["type"] = type;
  return payload;
}

Json connection_error(const std::string& message) {
  Json record = Json::object();
  record["type"] = "_connection_error";
  record["error_message"] = message;
  return record;
}

std::string optional_text(const std::optional<std::string>& v) { return v ? show_controls(*v) : "None"; }

awaitable<bool> caller_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

WebSocketRejected::WebSocketRejected(int status)
    : WireletError("server rejected WebSocket connection: HTTP " + std::to_string(status)), status_(status) {}

// One run of the receive task; `stopping` makes it end without queuing anything.
struct RecvTask {
  explicit RecvTask(const asio::any_io_executor& ex) : finished(ex) {}
  bool stopping = false;
  bool done = false;
  async::Event finished;
};

struct AgentWsV3Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex_, std::shared_ptr<WireletConfig> config_)
      : ex(std::move(ex_)),
        config(std::move(config_)),
        queue(ex),
        ready(ex),
        requested(config->thread_id) {
    if (config->thread_id && !config->thread_id->empty()) ready.set();
  }

  asio::any_io_executor ex;
  std::shared_ptr<WireletConfig> config;
  std::shared_ptr<detail::WebSocket> ws;
  std::shared_ptr<RecvTask> recv;
  MessageQueue queue;
  bool closed = false;
  async::Event ready;
  std::optional<std::string> requested;
  DebugSink debug_sink;
  std::vector<std::string> run_secrets;

  // What no debug line or error text of the connection may show, in any form.
  std::vector<std::string> secrets() const {
    std::vector<std::string> all{config->user_token, net::user_info_password(config->base_url)};
    all.insert(all.end(), run_secrets.begin(), run_secrets.end());
    return all;
  }

  void debug_print_raw(std::string_view direction, std::string_view raw, bool binary) const {
    if (!config->debug || !debug_sink) return;
    // Structural masking only sees well-formed JSON; the literal pass covers a frame that
    // is not (or that quotes the token elsewhere).
    std::string line = "[DEBUG][";
    line += direction;
    line += "] ";
    line += debug_frame_text(raw, binary, secrets());
    debug_sink(line);
  }

  void start_recv(std::shared_ptr<detail::WebSocket> conn) {
    auto task = std::make_shared<RecvTask>(ex);
    recv = task;
    asio::co_spawn(ex, recv_loop(shared_from_this(), std::move(conn), task), [task](std::exception_ptr) {
      task->done = true;
      task->finished.set();
    });
  }

  // Turns each frame into a queue record; the connection hands over every frame it
  // already holds in one go, so a burst costs one wake-up of the consumer.
  struct Receiver final : detail::FrameHandler {
    Receiver(Impl& impl_, RecvTask& task_) : impl(impl_), task(task_) {}
    Impl& impl;
    RecvTask& task;
    std::string error;

    bool on_frame(std::string_view data, bool binary) override {
      if (task.stopping) return false;
      Json payload;
      try {
        impl.debug_print_raw("RECV", data, binary);
        payload = detail::parse_frame(data, binary, impl.queue.take_spare());
      } catch (const std::exception& e) {
        error = e.what();
        return false;
      }
      auto type = payload.find("type");
      if (type != payload.end() && type->is_string() && type->get_ref<const std::string&>() == "heartbeat")
        return true;
      impl.queue.push(std::move(payload));
      return true;
    }
  };

  // The only producer of the queue. Ends quietly when told to stop, otherwise with
  // one "_connection_error" record.
  static awaitable<void> recv_loop(std::shared_ptr<Impl> self, std::shared_ptr<detail::WebSocket> conn,
                                   std::shared_ptr<RecvTask> task) {
    Receiver receiver(*self, *task);
    std::string ended = co_await conn->receive(receiver);
    if (task->stopping) co_return;
    // A close reason is the server's text: it may echo the token back.
    std::string error = receiver.error.empty() ? std::move(ended) : std::move(receiver.error);
    self->queue.push(connection_error(text::mask_secrets(error, self->secrets())));
  }
};

AgentWsV3Client::AgentWsV3Client(asio::any_io_executor executor, std::shared_ptr<WireletConfig> config) {
  if (!config) throw std::invalid_argument("AgentWsV3Client: config must not be null");
  impl_ = std::make_shared<Impl>(std::move(executor), std::move(config));
}

AgentWsV3Client::~AgentWsV3Client() {
  // A receive task still running holds the state alive; make it end without queuing.
  if (impl_->recv && !impl_->recv->done) impl_->recv->stopping = true;
  if (impl_->ws) impl_->ws->abort();
}

WireletConfig& AgentWsV3Client::config() const { return *impl_->config; }
const std::shared_ptr<WireletConfig>& AgentWsV3Client::config_ptr() const { return impl_->config; }

std::string AgentWsV3Client::thread_id() const {
  const auto& t = impl_->config->thread_id;
  return t ? *t : std::string();
}

const std::optional<std::string>& AgentWsV3Client::requested_thread_id() const { return impl_->requested; }
bool AgentWsV3Client::explicit_thread_id() const { return impl_->config->explicit_thread_id; }
MessageQueue& AgentWsV3Client::incoming_queue() const { return impl_->queue; }

void AgentWsV3Client::set_thread_id(const std::string& thread_id) {
  if (thread_id.empty()) return;
  impl_->config->thread_id = thread_id;
  impl_->ready.set();
}

void AgentWsV3Client::set_user_token(std::string token) { impl_->config->user_token = std::move(token); }

void AgentWsV3Client::set_secrets(std::vector<std::string> secrets) { impl_->run_secrets = std::move(secrets); }

std::optional<SessionBindingUpdate> AgentWsV3Client::apply_metadata(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("apply_metadata: payload must be a JSON object");
  std::string bound;
  auto it = payload.find("thread_id");
  if (it != payload.end() && !json_truth::is_falsy(*it)) {
    if (it->is_string())
      bound = it->get<std::string>();
    else if (it->is_number_integer())
      bound = it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                       : std::to_string(it->get<std::int64_t>());
    else if (it->is_number_float())
      bound = python_float_repr(it->get<double>());
    else
      bound = dump_frame(*it);
    // Unicode white space goes, as the saved sessions trim thread ids.
    bound = std::string(text::trim(bound));
  }
  if (bound.empty()) return std::nullopt;

  std::optional<bool> is_new;
  auto n = payload.find("is_new");
  if (n != payload.end() && n->is_boolean()) is_new = n->get<bool>();
  auto requested = impl_->requested;
  bool explicit_id = impl_->config->explicit_thread_id;
  bool overrode = explicit_id && requested && !requested->empty() && *requested != bound;
  set_thread_id(bound);
  return SessionBindingUpdate{requested, bound, explicit_id, is_new, overrode};
}

std::string AgentWsV3Client::build_ws_url() const {
  const auto& cfg = *impl_->config;
  std::vector<std::pair<std::string, std::string>> pairs{{"userToken", cfg.user_token}};
  if (cfg.thread_id && !cfg.thread_id->empty()) pairs.emplace_back("thread_id", *cfg.thread_id);
  if (cfg.user_language && !cfg.user_language->empty()) pairs.emplace_back("User_language", *cfg.user_language);

  std::string base = cfg.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  bool versioned = base.ends_with("/v3") || base.ends_with("/v4");
  // No user id (the token names the user): no user_id pair and no path segment, rather
  // than an empty one or a made-up name.
  if (versioned && cfg.user_id) pairs.emplace_back("user_id", *cfg.user_id);

  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += net::form_encode(key) + "=" + net::form_encode(value);
  }
  if (versioned || !cfg.user_id) return base + "?" + query;
  // A "/", "?" or "#" in a user id must not reshape the address.
  return base + "/" + net::path_segment_encode(*cfg.user_id) + "?" + query;
}

awaitable<std::string> AgentWsV3Client::wait_for_thread_id(double timeout_seconds) {
  auto impl = impl_;
  if (impl->config->thread_id && !impl->config->thread_id->empty()) co_return *impl->config->thread_id;
  bool ready = co_await impl->ready.wait_for(async::seconds(timeout_seconds));
  if (!ready)
    throw std::runtime_error("Timed out waiting for thread_id from websocket metadata (" +
                             python_float_repr(timeout_seconds) + "s)");
  if (!impl->config->thread_id || impl->config->thread_id->empty())
    throw std::runtime_error("thread_id is still unavailable");
  co_return *impl->config->thread_id;
}

awaitable<void> AgentWsV3Client::connect_once() {
  auto impl = impl_;
  if (impl->ws) co_return;
  impl->closed = false;
  auto conn = co_await detail::open_connection(build_ws_url(), impl->config->connect_timeout_seconds);
  impl->ws = conn;
  impl->start_recv(conn);
  debug_print_session_block();
}

awaitable<void> AgentWsV3Client::connect() {
  auto impl = impl_;
  int attempt = 0;
  std::exception_ptr last_error;
  while (attempt < std::max(1, impl->config->reconnect_attempts)) {
    ++attempt;
    try {
      co_await connect_once();
      co_return;
    } catch (const std::exception&) {
      last_error = std::current_exception();
    }
    // An attempt cut short by the caller's cancellation fails like any other: the caller
    // gets the cancellation instead, with no pause and no next attempt.
    if (co_await caller_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    if (attempt >= impl->config->reconnect_attempts) break;
    // The pause ends at once when the caller is cancelled.
    co_await async::sleep_for(async::seconds(impl->config->reconnect_backoff_seconds * attempt));
  }
  std::rethrow_exception(last_error);
}

awaitable<void> AgentWsV3Client::reconnect(bool new_thread, std::optional<std::string> thread_id) {
  auto impl = impl_;
  co_await close(false);
  if (thread_id) {
    impl->config->thread_id = *thread_id;
    impl->config->explicit_thread_id = true;
    impl->requested = *thread_id;
    impl->ready.set();
  } else if (new_thread) {
    std::string id = random_id::uuid();
    impl->config->thread_id = id;
    impl->config->explicit_thread_id = false;
    impl->requested = id;
    impl->ready.set();
  }
  co_await connect();
}

awaitable<void> AgentWsV3Client::close(bool send_terminate) {
  auto impl = impl_;
  if (impl->closed) co_return;
  impl->closed = true;
  auto conn = impl->ws;
  auto task = impl->recv;
  const auto deadline = async::Clock::now() + async::seconds(detail::CLOSE_SECONDS);
  // Bounds the terminate send too: it may wait behind a send that is stuck on a peer that
  // stopped reading. Dropping the socket fails both, and closing goes on.
  std::shared_ptr<asio::steady_timer> guard;
  if (conn) {
    guard = std::make_shared<asio::steady_timer>(impl->ex, deadline);
    guard->async_wait([conn](boost::system::error_code ec) {
      if (!ec) conn->abort();
    });
  }
  if (send_terminate && conn) {
    try {
      co_await this->send_terminate();
    } catch (const std::exception&) {
      // A lost connection cannot take the terminate message; closing goes on.
    }
  }
  if (task && !task->done) task->stopping = true;
  if (conn) co_await conn->shutdown(std::max(async::Duration::zero(), deadline - async::Clock::now()));
  if (task && !task->done) co_await task->finished.wait();
  if (guard) guard->cancel();
  // Always forget the socket, so a later connect or reconnect really opens a new one.
  impl->ws.reset();
}

awaitable<void> AgentWsV3Client::send_raw(Json payload) {
  auto conn = impl_->ws;
  if (!conn) throw std::runtime_error("WebSocket is not connected");
  std::string text = dump_frame(payload);
  debug_print_raw("SEND", text);
  co_await conn->write_text(std::move(text));
}

awaitable<void> AgentWsV3Client::send_query(std::string query, std::optional<Json> attachments,
                                            std::optional<std::string> scenario, std::optional<Json> config,
                                            std::optional<std::string> system_prompt,
                                            std::optional<std::string> language) {
  if (attachments && !attachments->is_array()) throw std::invalid_argument("send_query: attachments must be a list");
  if (config && !config->is_object())
    throw std::invalid_argument("send_query: config must be a JSON object");
  Json payload = Json::object();
  payload["type"] = "query";
  payload["query"] = std::move(query);
  const auto& user_id = impl_->config->user_id;
  payload["user_id"] = user_id ? Json(*user_id) : Json(nullptr);
  payload["attachments"] = attachments && !attachments->empty() ? std::move(*attachments) : Json::array();
  if (scenario && !scenario->empty()) payload["scenario"] = *scenario;
  if (config) payload["config"] = std::move(*config);
  if (system_prompt && !system_prompt->empty()) payload["system_prompt"] = *system_prompt;
  if (language && !language->empty()) payload["language"] = *language;
  co_await send_raw(payload);
}

awaitable<void> AgentWsV3Client::send_interrupt() { co_await send_raw(type_only("interrupt")); }

awaitable<void> AgentWsV3Client::send_terminate() { co_await send_raw(type_only("terminate")); }

awaitable<void> AgentWsV3Client::send_answer(std::string message_id, Json answers, std::string as_type) {
  if (!answers.is_object()) throw std::invalid_argument("send_answer: answers must be a JSON object");
  Json payload = Json::object();
  payload["type"] = std::move(as_type);
  payload["message_id"] = std::move(message_id);
  payload["answers"] = std::move(answers);
  co_await send_raw(payload);
}

void AgentWsV3Client::debug_print_raw(std::string_view direction, std::string_view raw, bool binary) const {
  impl_->debug_print_raw(direction, raw, binary);
}

void AgentWsV3Client::debug_print_session_block() const {
  const auto& cfg = *impl_->config;
  if (!cfg.debug || !impl_->debug_sink) return;
  // The thread id may come from the server; every value is shown the way frames are.
  std::string block = "[DEBUG][SESSION]\n  endpoint: " + show_controls(net::mask_user_info(cfg.base_url)) +
                      "\n  user_id: " + optional_text(cfg.user_id) +
                      "\n  session_id: " + optional_text(cfg.thread_id) +
                      "\n  language: " + optional_text(cfg.user_language) +
                      "\n  explicit_thread_id: " + (cfg.explicit_thread_id ? "True" : "False");
  impl_->debug_sink(block);
}

void AgentWsV3Client::set_debug_sink(DebugSink sink) {
  impl_->debug_sink = std::move(sink);
}

}  // namespace vornik::wirelet
