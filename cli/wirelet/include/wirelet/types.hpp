// The agent connection's settings, binding record and failures: what code that only reads or
// classifies them needs, without the client's coroutine interface (and Asio behind it).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vornik::wirelet {

using Json = nlohmann::ordered_json;

// Configuration for agent websocket client connections.
// The client keeps the very object it is given (through a shared_ptr): it rewrites
// `thread_id` and `explicit_thread_id`; callers may write `user_token`, which the
// next connect puts into the endpoint address.
struct WireletConfig {
  WireletConfig(std::string base_url_, std::optional<std::string> user_id_, std::string user_token_)
      : base_url(std::move(base_url_)), user_id(std::move(user_id_)), user_token(std::move(user_token_)) {}

  std::string base_url;
  // Absent when the token alone names the user: the query then carries JSON null and
  // the endpoint address no user id.
  std::optional<std::string> user_id;
  std::string user_token;
  std::optional<std::string> thread_id;  // absent or empty: no thread known yet
  bool explicit_thread_id = false;
  std::optional<std::string> user_language;
  bool debug = false;
  double connect_timeout_seconds = 30.0;
  int reconnect_attempts = 3;
  double reconnect_backoff_seconds = 1.5;

  bool operator==(const WireletConfig&) const = default;
};

// Describes how the server bound the current websocket session.
struct SessionBindingUpdate {
  const std::optional<std::string> requested_thread_id;
  const std::string active_thread_id;  // trimmed, never empty
  const bool explicit_thread_id;
  const std::optional<bool> is_new;  // absent unless the server sent a JSON boolean
  const bool server_overrode_requested_thread;

  bool operator==(const SessionBindingUpdate&) const = default;
};

// Failures of the connection. Texts never contain the endpoint address (it
// carries the access token) and never the token itself.
class WireletError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered the upgrade request with an HTTP status instead of 101:
// "server rejected WebSocket connection: HTTP <status>".
class WebSocketRejected : public WireletError {
 public:
  explicit WebSocketRejected(int status);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// One opening attempt ran past `connect_timeout_seconds`.
class ConnectTimeout : public WireletError {
 public:
  using WireletError::WireletError;
};

}  // namespace vornik::wirelet
