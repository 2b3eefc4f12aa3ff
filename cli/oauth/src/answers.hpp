// Reading the login service's answers: each step from an HTTP answer to what the login module
// uses, apart from the exchange itself. Every failure is a short LoginError (InvalidTokenError
// for a rejected token, LoginServiceError for a 5xx status or an unusable answer) that names
// the step and never repeats a token or free text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <oauth/oauth.hpp>

#include "http.hpp"

namespace vornik::oauth::detail {

// A non-success HTTP status below 500 (5xx is a LoginServiceError); forced refresh tells a
// refused refresh token from an outage by it.
class HttpStatusError : public LoginError {
 public:
  HttpStatusError(const std::string& text, long status) : LoginError(text), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The user a userinfo answer names; absent when it names none.
std::optional<std::string> read_user_id_answer(const HttpResponse& r);

// The account an account answer holds; null when there is none.
Json read_account_answer(const HttpResponse& r);

// What a token answer (login or refresh) issues: the access token, the refresh token (else
// `previous_refresh_token`) and the lifetime. When and where it was issued is the caller's.
OAuthTokens read_token_answer(const HttpResponse& r, std::string_view step, const std::string& previous_refresh_token);

// The start of a device login.
// Longer than any service asks for in earnest; a larger interval (1e300 would overflow the
// wait into none at all) gets the default.
inline constexpr double MAX_POLL_INTERVAL = 600;

struct DeviceGrant {
  std::string device_code;
  std::string authorize_url;  // where the user approves the login
  std::string user_code;      // to be typed there; empty when `authorize_url` carries it
  double interval = 0;        // seconds between polls, at most MAX_POLL_INTERVAL
  double lifetime = 0;        // seconds the code stays usable
};

DeviceGrant read_device_answer(const HttpResponse& r);

// How one poll of a device login went; a denied, expired or failed login throws instead.
struct PollAnswer {
  enum class State { issued, pending, slow_down };
  State state = State::pending;
  OAuthTokens tokens;  // when issued
};

PollAnswer read_poll_answer(const HttpResponse& r);

// A poll answer as the caller's display gets it: its token members shown as "***". Discarded
// unless the answer is a JSON object.
Json shown_poll_answer(const HttpResponse& r);

}  // namespace vornik::oauth::detail
