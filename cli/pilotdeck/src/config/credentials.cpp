#include "config/credentials.hpp"

#include <exception>

#include <common/net/url.hpp>
#include <common/text.hpp>

namespace vornik::pilotdeck {

namespace {

using text::given;

}  // namespace

Credentials::Credentials(oauth::LoginService& login, std::string oauth_base_url, std::string oauth_client_id)
    : login_(&login), oauth_base_url_(std::move(oauth_base_url)), oauth_client_id_(std::move(oauth_client_id)) {}

void Credentials::set(std::optional<std::string> token, TokenOrigin origin,
                      std::optional<oauth::OAuthTokens> configured_tokens) {
  token_ = std::move(token);
  origin_ = origin;
  configured_tokens_ = std::move(configured_tokens);
}

std::optional<std::string> Credentials::refresh() {
  if (oauth_base_url_.empty() || oauth_client_id_.empty()) return std::nullopt;
  std::optional<std::string> fresh;
  if (origin_ == TokenOrigin::ConfiguredToken) {
    if (!configured_tokens_ || configured_tokens_->refresh_token.empty()) return std::nullopt;
    try {
      oauth::OAuthTokens renewed =
          login_->refresh_tokens(oauth_base_url_, oauth_client_id_, configured_tokens_->refresh_token);
      if (renewed.access_token.empty()) return std::nullopt;
      if (renewed.refresh_token.empty()) renewed.refresh_token = configured_tokens_->refresh_token;
      configured_tokens_ = renewed;
      fresh = renewed.access_token;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    // Without a token of its own the run may fall back on the saved login; a token the
    // caller gave is refreshed only when it is the saved login's own.
    if (given(token_)) {
      std::optional<oauth::OAuthTokens> saved = login_->load_saved_tokens();
      if (!saved || saved->access_token.empty() || saved->access_token != *token_) return std::nullopt;
    }
    fresh = login_->force_refresh_token(oauth_base_url_, oauth_client_id_);
    // The refresh rewrote the saved login (its refresh token may have been rotated).
    saved_login_secrets_.reset();
    if (!given(fresh)) return std::nullopt;
    origin_ = TokenOrigin::SavedLogin;
  }
  token_ = fresh;
  for (const auto& listener : listeners_) listener(*fresh);
  // A configured token object is the saved login too: the spent refresh token must not
  // stay there.
  if (origin_ == TokenOrigin::ConfiguredToken) login_->save_tokens(*configured_tokens_);
  return fresh;
}

std::optional<std::string> Credentials::try_refresh() noexcept {
  try {
    return refresh();
  } catch (...) {
    return std::nullopt;
  }
}

void Credentials::on_refresh(std::function<void(const std::string& token)> listener) {
  listeners_.push_back(std::move(listener));
}

void Credentials::hide_passwords_of(std::initializer_list<std::string_view> addresses) {
  for (const std::string_view address : addresses)
    if (std::string password = net::user_info_password(address); !password.empty())
      address_passwords_.push_back(std::move(password));
}

std::vector<std::string> Credentials::secrets() const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    if (!s.empty()) out.push_back(s);
  };
  if (token_) add(*token_);
  if (configured_tokens_) {
    add(configured_tokens_->access_token);
    add(configured_tokens_->refresh_token);
  }
  if (!saved_login_secrets_) {
    saved_login_secrets_.emplace();
    try {
      if (auto saved = login_->load_saved_tokens()) *saved_login_secrets_ = {saved->access_token, saved->refresh_token};
    } catch (...) {
      // An unreadable saved login has nothing to hide.
    }
  }
  for (const auto& s : *saved_login_secrets_) add(s);
  add(net::user_info_password(oauth_base_url_));
  for (const auto& s : address_passwords_) add(s);
  return out;
}

}  // namespace vornik::pilotdeck
