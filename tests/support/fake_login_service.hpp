// A scriptable stand-in for LoginService in tests of its callers: the saved login lives in
// memory, every answer of the login service is set in advance, and every call is recorded.
// It follows the real service's rules for validity, matching and forced refresh.
#pragma once

#include <map>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <oauth/oauth.hpp>

namespace vornik::oauth {

class FakeLoginService : public LoginService {
 public:
  // Settings and the clock of the validity rule.
  std::string base_url = "https://login.test";
  std::string client_id = "vornik-cli";
  std::string ws_url;
  std::string file_api_url;
  double now = 1'700'000'000;

  // The saved login.
  std::optional<OAuthTokens> saved;

  // refresh_tokens (and force_refresh_token): the new login for each refresh token; any other
  // refresh token is refused (LoginError, and absent from force_refresh_token).
  std::map<std::string, OAuthTokens> refresh_answers;
  // When set, force_refresh_token throws LoginServiceError with this text (an outage of the service).
  std::optional<std::string> force_refresh_error;

  // run_login_flow: the URL handed over, the poll answers shown, then the new login, which is
  // saved; without `login_tokens` the flow throws LoginError(login_error).
  std::string authorize_url = "https://login.test/device?user_code=ABCD-EFGH";
  std::string user_code;  // handed over with the URL: set, the URL does not carry it
  std::vector<Json> poll_responses;
  std::optional<OAuthTokens> login_tokens;
  std::string login_error = "login failed: access was denied";

  // fetch_user_id_from_token: the user id for each accepted token (nullopt: the service names
  // none); any other token is rejected with InvalidTokenError.
  std::map<std::string, std::optional<std::string>> user_ids;
  // fetch_harbrook_account: the account of each user (others have none: null); a token listed
  // in `rejected_account_tokens` is rejected with InvalidTokenError.
  std::map<std::string, Json> accounts;
  std::set<std::string> rejected_account_tokens;

  // Names of the calls made, in order ("refresh_tokens", "fetch_user_id_from_token", ...).
  std::vector<std::string> calls;

  std::string resolve_oauth_base_url(std::optional<std::string_view> url = std::nullopt) override {
    calls.emplace_back("resolve_oauth_base_url");
    return normalize_base_url(url ? *url : std::string_view(base_url));
  }

  std::string resolve_oauth_client_id() override {
    calls.emplace_back("resolve_oauth_client_id");
    return client_id;
  }

  std::string env_default(std::string_view key) override {
    calls.emplace_back("env_default");
    if (key == "ws_url") return ws_url;
    if (key == "file_api_url") return file_api_url;
    throw std::invalid_argument("env_default: unknown key \"" + std::string(key) + "\"");
  }

  std::optional<OAuthTokens> load_saved_tokens() override {
    calls.emplace_back("load_saved_tokens");
    return saved;
  }

  std::optional<std::string> get_valid_token(const std::string& oauth_base_url, const std::string& client) override {
    calls.emplace_back("get_valid_token");
    if (!matches(oauth_base_url, client)) return std::nullopt;
    if (tokens_valid_at(*saved, now)) return saved->access_token;
    // An expired login is renewed once with its own refresh token.
    const auto it = refresh_answers.find(saved->refresh_token);
    if (saved->refresh_token.empty() || it == refresh_answers.end()) return std::nullopt;
    saved = it->second;
    return saved->access_token;
  }

  bool token_is_still_valid(const OAuthTokens& tokens) override {
    calls.emplace_back("token_is_still_valid");
    return tokens_valid_at(tokens, now);
  }

  void save_tokens(const OAuthTokens& tokens) override {
    calls.emplace_back("save_tokens");
    saved = tokens;
  }

  OAuthTokens refresh_tokens(const std::string&, const std::string&, const std::string& refresh_token) override {
    calls.emplace_back("refresh_tokens");
    const auto it = refresh_answers.find(refresh_token);
    if (it == refresh_answers.end()) throw LoginError("token refresh failed: HTTP 400 (invalid_grant)");
    return it->second;
  }

  std::optional<std::string> force_refresh_token(const std::string& oauth_base_url, const std::string& client) override {
    calls.emplace_back("force_refresh_token");
    if (force_refresh_error) throw LoginServiceError(*force_refresh_error);
    if (!matches(oauth_base_url, client) || saved->refresh_token.empty()) return std::nullopt;
    const auto it = refresh_answers.find(saved->refresh_token);
    if (it == refresh_answers.end()) return std::nullopt;
    saved = it->second;
    return saved->access_token;
  }

  LoginResult run_login_flow(const std::string&, const std::string&, const AuthorizeUrlCallback& on_authorize_url,
                             const PollResponseCallback& on_poll_response = nullptr) override {
    calls.emplace_back("run_login_flow");
    if (on_authorize_url) on_authorize_url(authorize_url, user_code);
    if (on_poll_response)
      for (const Json& response : poll_responses) on_poll_response(response);
    if (!login_tokens) throw LoginError(login_error);
    saved = *login_tokens;
    return LoginResult{*login_tokens};
  }

  std::optional<std::string> fetch_user_id_from_token(const std::string&, const std::string& token) override {
    calls.emplace_back("fetch_user_id_from_token");
    const auto it = user_ids.find(token);
    if (it == user_ids.end()) throw InvalidTokenError("user lookup failed: HTTP 401 (token rejected)");
    return it->second;
  }

  Json fetch_harbrook_account(const std::string&, const std::string& user_id,
                              const std::optional<std::string>& user_token) override {
    calls.emplace_back("fetch_harbrook_account");
    if (user_token && rejected_account_tokens.count(*user_token))
      throw InvalidTokenError("account lookup failed: HTTP 401 (token rejected)");
    const auto it = accounts.find(user_id);
    return it == accounts.end() ? Json(nullptr) : it->second;
  }

  bool clear_saved_tokens() override {
    calls.emplace_back("clear_saved_tokens");
    return std::exchange(saved, std::nullopt).has_value();
  }

 private:
  bool matches(const std::string& oauth_base_url, const std::string& client) const {
    return saved && normalize_base_url(saved->oauth_base_url) == normalize_base_url(oauth_base_url) &&
           saved->client_id == client;
  }
};

}  // namespace vornik::oauth
