// The run's access token and the one policy for refreshing it.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/errors.hpp"
#include "oauth/oauth.hpp"

namespace vornik::async {
class OrderedLock;
}

namespace vornik::pilotdeck {

// Where the run's access token came from.
enum class TokenOrigin {
  None,
  Option,           // --token
  Environment,      // VORNIK_AUTH_TOKEN (the .env file included)
  ConfiguredToken,  // "defaultToken" in --config
  SavedLogin,       // the machine's saved login
  BrowserLogin,     // the login this run started
};

// Owns the run's token from the moment it is known. A token the caller gave for the run
// is never swapped for the saved login: a refresh runs only for the saved login's own
// token (or when the run has none; then a newer valid token another run saved is taken as it
// is, else the saved refresh token is used) and for a configured token object with its own refresh
// token, whose renewed record becomes the saved login only when the configured object did.
class Credentials {
 public:
  Credentials(oauth::LoginService& login, std::string oauth_base_url, std::string oauth_client_id);

  const std::optional<std::string>& token() const { return token_; }
  TokenOrigin origin() const { return origin_; }
  const std::string& oauth_base_url() const { return oauth_base_url_; }
  const std::string& oauth_client_id() const { return oauth_client_id_; }
  oauth::LoginService& login() const { return *login_; }
  const std::optional<oauth::OAuthTokens>& configured_tokens() const { return configured_tokens_; }

  // Sets the run's token (start-up only; refresh() changes it afterwards).
  // `configured_tokens_saved`: the configured object became the saved login at start-up, so
  // its renewals are saved too; otherwise they stay in memory.
  void set(std::optional<std::string> token, TokenOrigin origin,
           std::optional<oauth::OAuthTokens> configured_tokens = std::nullopt, bool configured_tokens_saved = false);

  // A new access token, which becomes the run's token and reaches every listener; absent
  // when this token may not or cannot be refreshed (no login settings, a caller's token,
  // nothing came back). A failure of the service while refreshing the saved login, and a
  // failure to save a renewed configured token object, throw. Blocks: for start-up only.
  std::optional<std::string> refresh();

  // The login service's calls of refresh_off_loop() run on these workers, so a slow or silent
  // login service never holds the event loop. Without workers they run in place.
  void refresh_on(boost::asio::thread_pool& workers) { workers_ = &workers; }
  // refresh(), awaited from the event loop; one at a time: a caller that waited while another
  // refresh succeeded gets its token without a second one.
  boost::asio::awaitable<std::optional<std::string>> refresh_off_loop();

  // Called with every new token refresh() gives (the connection's settings, the uploads).
  void on_refresh(std::function<void(const std::string& token)> listener);

  // Every secret a printed or stored text must not show: the run's token and those it had
  // before a refresh (queries go on carrying the first, and a peer may repeat any), a
  // configured refresh token, the saved login's tokens (read once, and again only after a
  // refresh rewrote the saved login: not on every report), the passwords of the login
  // service's address and of the addresses named below, and the secrets hidden below.
  std::vector<std::string> secrets() const;
  // The run's other addresses (agent, file service): a password in one is a secret too.
  void hide_passwords_of(std::initializer_list<std::string_view> addresses);
  // A secret the run holds elsewhere (the query settings' "user_token").
  void hide(std::string secret);

 private:
  struct RefreshJob;
  struct RefreshResult;
  RefreshJob refresh_job() const;
  // The blocking part: the login service's calls, touching nothing of this object.
  static RefreshResult run_refresh(const RefreshJob& job);
  // Back on the loop: the new token becomes the run's and reaches every listener.
  std::optional<std::string> apply(RefreshResult result);

  oauth::LoginService* login_;
  std::string oauth_base_url_;
  std::string oauth_client_id_;
  std::optional<std::string> token_;
  TokenOrigin origin_ = TokenOrigin::None;
  std::optional<oauth::OAuthTokens> configured_tokens_;
  bool configured_tokens_saved_ = false;
  std::vector<std::function<void(const std::string&)>> listeners_;
  mutable std::optional<std::vector<std::string>> saved_login_secrets_;
  std::vector<std::string> address_passwords_;
  std::vector<std::string> hidden_;  // hide(), and the tokens a refresh replaced
  boost::asio::thread_pool* workers_ = nullptr;
  std::shared_ptr<async::OrderedLock> refresh_lock_;
  unsigned refreshes_ = 0;
};

// What a failure of the token refresh itself means to the call that asked for it.
enum class RefreshFailure {
  counts_as_none,  // the call's own failure stands
  passes_on,       // the refresh's failure is the call's
};

// How a service says it rejected the run's token: the login service by the type of its
// error, the agent and the file service only in the error's text.
enum class Rejection { in_text, by_login_service };

// True when `failure` rejects the run's token, read as `how` says.
bool rejects_token(std::exception_ptr failure, Rejection how);

// One refresh of the run's token, called off the loop and awaited: the new token, or absent.
boost::asio::awaitable<std::optional<std::string>> refresh_once(Credentials& credentials,
                                                                RefreshFailure on_refresh_failure);

// The one rule for every call the run's token may fail: runs `op`; when it fails with a
// rejection of the token and a refresh gives a new one, runs it once more (and that failure
// passes on). Every other failure passes on at once.
template <class T>
boost::asio::awaitable<T> with_refreshed_token(Credentials& credentials, std::function<boost::asio::awaitable<T>()> op,
                                               RefreshFailure on_refresh_failure = RefreshFailure::counts_as_none,
                                               Rejection rejection = Rejection::in_text) {
  std::exception_ptr failure;
  try {
    co_return co_await op();
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure) || !rejects_token(failure, rejection)) std::rethrow_exception(failure);
  auto refreshing = refresh_once(credentials, on_refresh_failure);
  if (!co_await std::move(refreshing)) std::rethrow_exception(failure);
  co_return co_await op();
}

}  // namespace vornik::pilotdeck
