// The run's access token and the one policy for refreshing it.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/oauth.hpp"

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
// token (or when the run has none) and for a configured token object with its own refresh
// token, whose renewed record becomes the saved login as the configured object did.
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
  void set(std::optional<std::string> token, TokenOrigin origin,
           std::optional<oauth::OAuthTokens> configured_tokens = std::nullopt);

  // A new access token, which becomes the run's token and reaches every listener; absent
  // when this token may not or cannot be refreshed (no login settings, a caller's token,
  // nothing came back). A failure of the service while refreshing the saved login, and a
  // failure to save a renewed configured token object, throw.
  std::optional<std::string> refresh();
  // refresh(), with a failure counting as no token.
  std::optional<std::string> try_refresh() noexcept;

  // Called with every new token refresh() gives (the connection's settings, the uploads).
  void on_refresh(std::function<void(const std::string& token)> listener);

  // Every secret a printed text must not show: the run's token, a configured refresh token,
  // the saved login's tokens (read once, and again only after a refresh rewrote the saved
  // login: not on every report), and the passwords of the login service's address and of the
  // addresses named below.
  std::vector<std::string> secrets() const;
  // The run's other addresses (agent, file service): a password in one is a secret too.
  void hide_passwords_of(std::initializer_list<std::string_view> addresses);

 private:
  oauth::LoginService* login_;
  std::string oauth_base_url_;
  std::string oauth_client_id_;
  std::optional<std::string> token_;
  TokenOrigin origin_ = TokenOrigin::None;
  std::optional<oauth::OAuthTokens> configured_tokens_;
  std::vector<std::function<void(const std::string&)>> listeners_;
  mutable std::optional<std::vector<std::string>> saved_login_secrets_;
  std::vector<std::string> address_passwords_;
};

}  // namespace vornik::pilotdeck
