// The login module: device-code login, the saved login, refresh and identity lookups.
//
// Every call blocks its caller. The program talks to `LoginService` only, so tests
// can hand it a double; `make_login_service` builds the real one over HTTP.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornik::oauth {

using Json = nlohmann::ordered_json;

// A saved or freshly issued login.
struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  double expires_in = 0;  // seconds
  double saved_at = 0;    // POSIX seconds
  std::string oauth_base_url;
  std::string client_id;
};

struct LoginResult {
  OAuthTokens tokens;
};

// The login service rejected a token (HTTP 401 or 403).
class InvalidTokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure of the login service; texts never carry a token.
class LoginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The login service itself failed: it could not be reached, answered with an HTTP 5xx status,
// or gave an answer that cannot be used. A login it refuses, any other status and a failure on
// this machine (its address unset, the saved login unwritable) stay plain LoginErrors.
class LoginServiceError : public LoginError {
 public:
  using LoginError::LoginError;
};

class LoginService {
 public:
  virtual ~LoginService() = default;

  // VORNIK_OAUTH_BASE_URL, else the build default; given a text, that URL normalised.
  virtual std::string resolve_oauth_base_url(std::optional<std::string_view> url = std::nullopt) = 0;
  // VORNIK_OAUTH_CLIENT_ID, else the build default "vornik-cli".
  virtual std::string resolve_oauth_client_id() = 0;
  // Build defaults for "ws_url" and "file_api_url" (empty unless set at build time).
  virtual std::string env_default(std::string_view key) = 0;

  // The saved login, whether valid or not; absent when there is none or it cannot be read.
  virtual std::optional<OAuthTokens> load_saved_tokens() = 0;
  // The saved login's access token while valid for this base URL and client. An expired one is
  // refreshed once with its own refresh token and the renewed login saved; a failure of that
  // refresh (refused, unreachable, unsaved) gives no token.
  //
  // Renewals of the saved login (here and in force_refresh_token) hold an exclusive lock on
  // "<saved login>.lock" beside it and read the file again once they have it: runs that find
  // the login expired at once renew it once, the others take the renewed login, and no refresh
  // token is sent twice. A run waits for another's renewal at most the HTTP time limit and 5 s
  // more; then it gives up with a LoginError naming the lock file.
  virtual std::optional<std::string> get_valid_token(const std::string& oauth_base_url,
                                                     const std::string& client_id) = 0;
  virtual bool token_is_still_valid(const OAuthTokens& tokens) = 0;
  virtual void save_tokens(const OAuthTokens& tokens) = 0;
  // Throws on any failure.
  virtual OAuthTokens refresh_tokens(const std::string& oauth_base_url, const std::string& client_id,
                                     const std::string& refresh_token) = 0;
  // Refreshes the saved login and saves the result; absent when that cannot be done (no saved
  // login for this base URL and client, no refresh token, or the service refuses it with a 4xx).
  // A failure of the service itself (transport, 5xx, a malformed answer) throws LoginServiceError.
  // When another run renewed the saved login while this one waited for the lock, its new token
  // is taken instead.
  virtual std::optional<std::string> force_refresh_token(const std::string& oauth_base_url,
                                                         const std::string& client_id) = 0;

  // `user_code` is the code the user must type at `url` when the service gave no address that
  // carries it (no verification_uri_complete); empty when `url` carries it.
  using AuthorizeUrlCallback = std::function<void(const std::string& url, const std::string& user_code)>;
  using PollResponseCallback = std::function<void(const Json& response)>;
  // Device authorisation grant; saves the new login; throws LoginError when the login fails.
  // Each poll answer reaches `on_poll_response` with its token members shown as "***".
  virtual LoginResult run_login_flow(const std::string& oauth_base_url, const std::string& client_id,
                                     const AuthorizeUrlCallback& on_authorize_url,
                                     const PollResponseCallback& on_poll_response = nullptr) = 0;

  // Absent when the service names no user; InvalidTokenError for a rejected token.
  virtual std::optional<std::string> fetch_user_id_from_token(const std::string& oauth_base_url,
                                                              const std::string& token) = 0;
  // Null when there is no account; InvalidTokenError for a rejected token.
  virtual Json fetch_harbrook_account(const std::string& oauth_base_url, const std::string& user_id,
                                      const std::optional<std::string>& user_token) = 0;

  // Removes the saved login and the temporary files of its writers (which hold tokens too).
  // True when there was one to remove.
  virtual bool clear_saved_tokens() = 0;
};

std::unique_ptr<LoginService> make_login_service();

// How the real service is built; every member has a working default, so tests set only what
// they need.
struct LoginServiceOptions {
  // Where the saved login lives; empty means ~/.vornik/oauth_tokens.json, the home folder found at
  // each use (HOME when not empty, else the account's entry).
  std::filesystem::path tokens_path;
  // POSIX seconds now: the validity rule, `saved_at` of new logins and the login deadline read it.
  std::function<double()> clock;
  // Waits between polls of the device flow.
  std::function<void(double seconds)> sleep;
  // Opens the browser during login; it also stays shut while VORNIK_NO_BROWSER is truthy.
  bool open_browser = true;
  // Limit of each HTTP exchange with the login service.
  double http_timeout_seconds = 30;
};

std::unique_ptr<LoginService> make_login_service(LoginServiceOptions options);

// The normal form of a base URL: white space around it and every trailing "/" removed.
std::string normalize_base_url(std::string_view url);

// The validity rule of a saved login: an access token and `saved_at + expires_in - 60 > now`.
bool tokens_valid_at(const OAuthTokens& tokens, double now);

}  // namespace vornik::oauth
