/*
 * Turns failures into config, auth or network reports, judged by exception type and by marker
 * words in their text, and checks start-up settings and environment text before a connect.
 * classify_cli_error keeps a CliInvocationError's own fields and sends login-service failures to
 * network. Any other failure's failure_text goes through classify_detail, where auth markers win
 * over network ones. failure_text, classify_cli_error and is_cancellation each have an
 * exception_ptr form that rethrows into the std::exception form. For a null pointer or a
 * non-standard exception they fall back to "unknown error" or false.
 */
#include "config/errors.hpp"

#include <array>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <common/ascii.hpp>
#include <common/utf8.hpp>

#include "config/runtime_settings.hpp"
#include "platform/env.hpp"

namespace vornik::pilotdeck {
namespace {

// Matched as substrings of the lowered text, so "token" alone catches any message that mentions a
// token (e.g. "user token expired"), and "401" matches that digit run anywhere in the text.
constexpr std::array<std::string_view, 8> kAuthMarkers = {
    "401", "invalidstatus", "invalid status", "usertoken", "token", "unauthorized", "未登录", "已失效"};

// Also substrings, and checked only after the auth markers miss, so a text with both kinds, such
// as "token request timed out", is reported as auth.
constexpr std::array<std::string_view, 16> kNetworkMarkers = {
    "timed out", "timeout", "connection refused", "connection reset", "connection closed",
    "network is unreachable", "temporary failure in name resolution", "name or service not known",
    "getaddrinfo", "server rejected websocket connection", "ssl", "handshake", "proxy",
    "10060", "10061", "11001"};

template <size_t N>
bool contains_marker(std::string_view detail, const std::array<std::string_view, N>& markers) {
  // ASCII lower-casing is enough: every marker is ASCII or has no case.
  const std::string text = ascii::lower(detail);
  // The first hit ends the scan; an empty detail matches nothing, since no marker is empty.
  for (auto marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which the unique_ptr hands back to std::free; a
  // nonzero status or a null result falls back to the raw name the type_info gives.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The detail stays whole: whoever shows it masks the run's secrets first and bounds after,
// so no secret is cut in two. The class is read from what a report would show.
CliErrorInfo classify_detail(std::string detail, bool during_connect) {
  // The class is decided on at most MAX_REPORTED_TEXT (2000) bytes, so a marker that appears only
  // past that point does not count, although the whole detail is still returned.
  const std::string shown = bounded_text(detail);
  if (looks_like_auth_error(shown)) {
    return {std::string(CATEGORY_AUTH), "Authentication failed.", "Refresh the user token and retry.",
            std::move(detail)};
  }
  // During a connect, every failure that is not auth counts as network: even a text like "bad
  // frame" is reported as an unreachable endpoint.
  if (during_connect || looks_like_network_error(shown)) {
    return {std::string(CATEGORY_NETWORK), "Failed to reach the websocket endpoint.",
            "Check --url or PILOTDECK_URL and confirm the remote service is reachable.", std::move(detail)};
  }
  return {std::string(CATEGORY_CONFIG), "CLI invocation failed.", "Check the CLI arguments and retry.",
          std::move(detail)};
}

}  // namespace

// The summary is also the what() text, so failure_text of this error gives the summary, never the
// hint or the detail.
CliInvocationError::CliInvocationError(std::string category, std::string summary, std::string hint,
                                       std::optional<std::string> detail)
    : std::runtime_error(summary),
      category_(std::move(category)),
      summary_(std::move(summary)),
      hint_(std::move(hint)),
      detail_(std::move(detail)) {}

std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = env_value(name);
  // An unset variable comes back absent, and a valid one comes back as it is, even when empty;
  // only present, invalid text throws, with category config.
  if (value && !utf8::is_valid(*value))
    throw CliInvocationError(std::string(CATEGORY_CONFIG), std::string(name) + " is not valid UTF-8 text.",
                             "Set " + std::string(name) + " to UTF-8 text and retry.");
  return value;
}

void validate_runtime_contract(const RuntimeDefaults& cfg) {
  // The URL is checked first, so a run missing both URL and identity reports only the URL; in
  // openclaw_mode the hint leaves out --url.
  if (cfg.url.empty()) {
    std::string hint = cfg.openclaw_mode
                           ? "Set PILOTDECK_URL in the launcher environment. OpenClaw-style calls do not fall "
                             "back to an endpoint on the local machine."
                           : "Pass --url or set PILOTDECK_URL before running the CLI.";
    throw CliInvocationError(std::string(CATEGORY_CONFIG), "Missing websocket endpoint.", std::move(hint));
  }
  const bool has_user = cfg.user_id && !cfg.user_id->empty();
  const bool has_token = cfg.token && !cfg.token->empty();
  // Empty strings count as absent here; with neither a user id nor a token the error is config,
  // while a user id without a token reaches the auth error below, so a user id never suffices
  // alone.
  if (!has_user && !has_token) {
    throw CliInvocationError(std::string(CATEGORY_CONFIG), "Missing user identity.",
                             "Pass --user-id or --token, or run the CLI interactively to trigger browser login.");
  }
  if (!has_token) {
    throw CliInvocationError(std::string(CATEGORY_AUTH), "Missing auth token.",
                             "Pass --token, set VORNIK_AUTH_TOKEN, or run the CLI interactively to trigger "
                             "browser login.");
  }
}

bool looks_like_auth_error(std::string_view detail) { return contains_marker(detail, kAuthMarkers); }

bool looks_like_network_error(std::string_view detail) { return contains_marker(detail, kNetworkMarkers); }

CliErrorInfo classify_cli_error(const std::exception& exc, bool during_connect) {
  // A CliInvocationError keeps the category and texts it was raised with, and its text is not
  // scanned for markers.
  if (const auto* invocation = dynamic_cast<const CliInvocationError*>(&exc)) {
    return {invocation->category(), invocation->summary(), invocation->hint(), invocation->detail()};
  }
  // The login service, not the agent, failed or is out of reach (at start-up: the user lookup, a
  // refresh, the browser login): a 5xx answer is the service's fault as much as a refused connection.
  if (dynamic_cast<const oauth::LoginServiceError*>(&exc) ||
      (dynamic_cast<const oauth::LoginError*>(&exc) && looks_like_network_error(bounded_text(exc.what())))) {
    // A LoginServiceError is always network, while a LoginError is network only when its bounded
    // message has a network marker; any other LoginError falls through to classify_detail and may
    // become auth, for example through "token".
    return {std::string(CATEGORY_NETWORK), "Failed to reach the login service.",
            "Check VORNIK_OAUTH_BASE_URL and confirm the login service is reachable.", failure_text(exc)};
  }
  return classify_detail(failure_text(exc), during_connect);
}

CliErrorInfo classify_cli_error(std::exception_ptr exc, bool during_connect) {
  try {
    // A null pointer skips the rethrow, and a non-standard exception lands in the empty catch;
    // both reach "unknown error".
    if (exc) std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return classify_cli_error(e, during_connect);
  } catch (...) {
  }
  return classify_detail("unknown error", during_connect);
}

std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  // An exception thrown with an empty message is shown by its demangled type name instead.
  return text.empty() ? type_name(typeid(e)) : text;
}

std::string failure_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failure_text(ex);
  } catch (...) {
  }
  return "unknown error";
}

bool is_cancellation(const std::exception& e) {
  // Only a boost system_error carrying operation_aborted counts; another error code, or that code
  // inside another exception type, does not.
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

bool is_cancellation(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
  }
  return false;
}

}  // namespace vornik::pilotdeck
