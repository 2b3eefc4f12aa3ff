// The agent websocket client: one connection to the agent service per session.
//
// Everything runs on the caller's executor (one event-loop thread, no locks).
// Beast stays inside the library; this header only needs Asio's coroutine types.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <common/async.hpp>
#include <nlohmann/json.hpp>
#include <wirelet/frame.hpp>
#include <wirelet/types.hpp>

namespace vornik::wirelet {

using MessageQueue = vornik::async::Queue<Json>;
// Receives each debug text (a frame line or the session block) without its final line
// break. The default writes it and a line break to standard output.
using DebugSink = std::function<void(std::string_view text)>;

// The named arguments of reconnect, close and send_query are plain parameters with
// defaults. (g++ 12 miscompiles aggregate temporaries holding strings inside a
// co_await expression, so option structs would be a trap for callers.)

// Client wrapper for the agent websocket message contract.
class AgentWsV3Client {
 public:
  // Opens nothing and prints nothing. Throws std::invalid_argument when `config` is null.
  AgentWsV3Client(boost::asio::any_io_executor executor, std::shared_ptr<WireletConfig> config);
  ~AgentWsV3Client();
  AgentWsV3Client(const AgentWsV3Client&) = delete;
  AgentWsV3Client& operator=(const AgentWsV3Client&) = delete;

  // The caller's settings object itself (not a copy).
  WireletConfig& config() const;
  const std::shared_ptr<WireletConfig>& config_ptr() const;

  // config().thread_id when non-empty, else "".
  std::string thread_id() const;
  // The thread id asked for at construction or by the latest reconnect.
  const std::optional<std::string>& requested_thread_id() const;
  bool explicit_thread_id() const;
  // Created with the client and kept across every reconnect and close.
  MessageQueue& incoming_queue() const;

  // Binds a non-empty id (and wakes wait_for_thread_id); an empty id changes nothing.
  void set_thread_id(const std::string& thread_id);
  // The token the next connect or reconnect puts into the endpoint address (after a refresh).
  void set_user_token(std::string token);
  // The run's other secrets (tokens a refresh replaced, which queries may still carry, and the
  // like): masked in every debug line and error text, beside the current token and the
  // address password.
  void set_secrets(std::vector<std::string> secrets);
  // Binds the "thread_id" of a metadata message, trimmed of Unicode white space;
  // absent (and no change) when it has none. Throws std::invalid_argument when `payload` is not a JSON object.
  std::optional<SessionBindingUpdate> apply_metadata(const Json& payload);

  // The endpoint address; it carries the token, so never print it.
  std::string build_ws_url() const;

  // The thread id, at once when known, else after the next binding. Throws
  // std::runtime_error "Timed out waiting for thread_id from websocket metadata (<t>s)"
  // or "thread_id is still unavailable".
  boost::asio::awaitable<std::string> wait_for_thread_id(double timeout_seconds = 10.0);

  // Opens the connection (nothing when one is held, even a lost one), at most
  // max(1, reconnect_attempts) attempts with a pause of backoff * attempt between
  // them; throws the last attempt's error. A cancelled caller gets the cancellation at
  // once, and no further attempt is made.
  boost::asio::awaitable<void> connect();
  // close without terminate, optional switch of thread, then connect. A given
  // `thread_id` (the empty text included) wins over `new_thread` (a fresh UUID v4).
  boost::asio::awaitable<void> reconnect(bool new_thread = false,
                                         std::optional<std::string> thread_id = std::nullopt);
  // Once per connect: terminate (unless told not to; its failure is ignored), stop
  // the receive task, closing handshake, drop the socket. The whole of it is bounded to
  // a few seconds, also when another send is stuck on a peer that stopped reading.
  // Never throws; afterwards the client holds no connection.
  boost::asio::awaitable<void> close(bool send_terminate = true);

  // Sends one text frame (dump_frame of `payload`). Throws std::runtime_error
  // "WebSocket is not connected" without a connection, std::invalid_argument for
  // a value with no JSON form, WireletError when the socket fails.
  boost::asio::awaitable<void> send_raw(Json payload);
  // {"type": "query", "query", "user_id", "attachments", ["scenario"], ["config"],
  //  ["system_prompt"], ["language"]}: attachments always (an empty list unless a
  // non-empty array is given), config whenever given, the three texts only when
  // non-empty. Throws std::invalid_argument (before sending) when attachments is
  // not an array or config not an object.
  boost::asio::awaitable<void> send_query(std::string query,
                                          std::optional<Json> attachments = std::nullopt,
                                          std::optional<std::string> scenario = std::nullopt,
                                          std::optional<Json> config = std::nullopt,
                                          std::optional<std::string> system_prompt = std::nullopt,
                                          std::optional<std::string> language = std::nullopt);
  boost::asio::awaitable<void> send_interrupt();
  boost::asio::awaitable<void> send_terminate();
  // {"type": as_type, "message_id", "answers"}; answers must be a JSON object.
  boost::asio::awaitable<void> send_answer(std::string message_id, Json answers,
                                           std::string as_type = "ask_message");

  // Debug output (only with config().debug), each text handed to the debug sink:
  // "[DEBUG][<direction>] <frame>" in debug_frame_text form (secrets masked, controls
  // shown visibly); the session block with its values cleaned the same way.
  void debug_print_raw(std::string_view direction, std::string_view raw, bool binary = false) const;
  void debug_print_session_block() const;
  // Where debug texts go; there are none without a sink (the default), whatever the config says.
  void set_debug_sink(DebugSink sink);

  struct Impl;

 private:
  // One opening attempt of connect().
  boost::asio::awaitable<void> connect_once();

  std::shared_ptr<Impl> impl_;
};

}  // namespace vornik::wirelet
