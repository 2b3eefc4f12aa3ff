#include "config/credentials.hpp"

#include <exception>

#include <common/async.hpp>
#include <common/net/url.hpp>
#include <common/text.hpp>

namespace vornik::pilotdeck {

namespace {

using text::given;

bool from_saved_login(TokenOrigin origin) {
  // The browser login of this run was saved, and a run without a token may use the saved login.
  return origin == TokenOrigin::SavedLogin || origin == TokenOrigin::BrowserLogin || origin == TokenOrigin::None;
}

}  // namespace

// What one refresh starts from, copied on the loop so that the login service's calls can run
// on any thread without touching the credentials.
struct Credentials::RefreshJob {
  oauth::LoginService* login;
  std::string oauth_base_url;
  std::string client_id;
  std::optional<std::string> token;
  TokenOrigin origin;
  std::optional<oauth::OAuthTokens> configured_tokens;
  bool configured_tokens_saved;
};

struct Credentials::RefreshResult {
  std::optional<std::string> token;  // absent: nothing changes
  TokenOrigin origin = TokenOrigin::None;
  std::optional<oauth::OAuthTokens> configured_tokens;
  bool saved_login_touched = false;
  // Saving a renewed configured object failed: the new token still serves the run first.
  std::exception_ptr save_failure;
};

Credentials::Credentials(oauth::LoginService& login, std::string oauth_base_url, std::string oauth_client_id)
    : login_(&login),
      oauth_base_url_(std::move(oauth_base_url)),
      oauth_client_id_(std::move(oauth_client_id)),
      refresh_lock_(std::make_shared<async::OrderedLock>()) {}

void Credentials::set(std::optional<std::string> token, TokenOrigin origin,
                      std::optional<oauth::OAuthTokens> configured_tokens, bool configured_tokens_saved) {
  token_ = std::move(token);
  origin_ = origin;
  configured_tokens_ = std::move(configured_tokens);
  configured_tokens_saved_ = configured_tokens_saved;
}

Credentials::RefreshJob Credentials::refresh_job() const {
  return RefreshJob{login_,  oauth_base_url_,    oauth_client_id_,        token_,
                    origin_, configured_tokens_, configured_tokens_saved_};
}

Credentials::RefreshResult Credentials::run_refresh(const RefreshJob& job) {
  RefreshResult out;
  if (job.oauth_base_url.empty() || job.client_id.empty()) return out;
  oauth::LoginService& login = *job.login;
  if (job.origin == TokenOrigin::ConfiguredToken) {
    if (!job.configured_tokens || job.configured_tokens->refresh_token.empty()) return out;
    oauth::OAuthTokens renewed;
    try {
      renewed = login.refresh_tokens(job.oauth_base_url, job.client_id, job.configured_tokens->refresh_token);
    } catch (const std::exception&) {
      return out;
    }
    if (renewed.access_token.empty()) return out;
    if (renewed.refresh_token.empty()) renewed.refresh_token = job.configured_tokens->refresh_token;
    // A configured token object that became the saved login keeps it current: the spent
    // refresh token must not stay there.
    if (job.configured_tokens_saved) {
      out.saved_login_touched = true;
      try {
        login.save_tokens(renewed);
      } catch (...) {
        out.save_failure = std::current_exception();
      }
    }
    out.token = renewed.access_token;
    out.origin = TokenOrigin::ConfiguredToken;
    out.configured_tokens = std::move(renewed);
    return out;
  }

  const std::optional<oauth::OAuthTokens> saved = login.load_saved_tokens();
  const bool saved_here = saved && oauth::normalize_base_url(saved->oauth_base_url) ==
                                       oauth::normalize_base_url(job.oauth_base_url) &&
                          saved->client_id == job.client_id;
  std::optional<std::string> fresh;
  if (from_saved_login(job.origin)) {
    // Another run may have renewed the saved login meanwhile: its new token is taken as it is,
    // and its refresh token (not a spent one) makes the forced refresh otherwise.
    if (saved_here && !saved->access_token.empty() && saved->access_token != job.token.value_or("") &&
        login.token_is_still_valid(*saved)) {
      fresh = saved->access_token;
    }
  } else if (!saved || saved->access_token.empty() || saved->access_token != job.token.value_or("")) {
    // A token the caller gave is refreshed only when it is the saved login's own.
    return out;
  }
  if (!fresh) {
    fresh = login.force_refresh_token(job.oauth_base_url, job.client_id);
    // The refresh rewrote the saved login (its refresh token may have been rotated).
    out.saved_login_touched = true;
  }
  if (!given(fresh)) return out;
  out.token = fresh;
  out.origin = TokenOrigin::SavedLogin;
  return out;
}

std::optional<std::string> Credentials::apply(RefreshResult result) {
  if (result.saved_login_touched) saved_login_secrets_.reset();
  if (!result.token) return std::nullopt;
  if (token_ && !token_->empty() && *token_ != *result.token) hidden_.push_back(*token_);
  token_ = result.token;
  origin_ = result.origin;
  if (result.configured_tokens) configured_tokens_ = std::move(result.configured_tokens);
  ++refreshes_;
  for (const auto& listener : listeners_) listener(*token_);
  if (result.save_failure) std::rethrow_exception(result.save_failure);
  return token_;
}

std::optional<std::string> Credentials::refresh() { return apply(run_refresh(refresh_job())); }

boost::asio::awaitable<std::optional<std::string>> Credentials::refresh_off_loop() {
  // Without the login settings no call is made: nothing to hand to a worker.
  if (oauth_base_url_.empty() || oauth_client_id_.empty()) co_return std::nullopt;
  const unsigned asked_at = refreshes_;
  // One refresh at a time: a second caller (an upload beside a reconnect) takes the token the
  // first one got instead of spending the refresh token again.
  std::shared_ptr<async::OrderedLock> lock = refresh_lock_;
  auto acquiring = lock->acquire();
  async::OrderedLock::Guard guard = co_await std::move(acquiring);
  if (refreshes_ != asked_at) co_return token_;
  RefreshJob job = refresh_job();
  RefreshResult result;
  if (workers_) {
    auto* owned = new RefreshJob(std::move(job));  // a plain pointer: see async::offload
    auto op = async::offload(*workers_, [owned] {
      std::unique_ptr<RefreshJob> held(owned);
      return run_refresh(*held);
    });
    result = co_await std::move(op);
  } else {
    result = run_refresh(job);
  }
  co_return apply(std::move(result));
}

bool rejects_token(std::exception_ptr failure, Rejection how) {
  if (how == Rejection::in_text) return looks_like_auth_error(failure_text(failure));
  try {
    std::rethrow_exception(failure);
  } catch (const oauth::InvalidTokenError&) {
    return true;
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<std::optional<std::string>> refresh_once(Credentials& credentials,
                                                                RefreshFailure on_refresh_failure) {
  if (on_refresh_failure == RefreshFailure::passes_on) co_return co_await credentials.refresh_off_loop();
  std::exception_ptr failure;
  try {
    co_return co_await credentials.refresh_off_loop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}

void Credentials::on_refresh(std::function<void(const std::string& token)> listener) {
  listeners_.push_back(std::move(listener));
}

void Credentials::hide_passwords_of(std::initializer_list<std::string_view> addresses) {
  for (const std::string_view address : addresses)
    if (std::string password = net::user_info_password(address); !password.empty())
      address_passwords_.push_back(std::move(password));
}

void Credentials::hide(std::string secret) {
  if (!secret.empty()) hidden_.push_back(std::move(secret));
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
  for (const auto& s : hidden_) add(s);
  return out;
}

}  // namespace vornik::pilotdeck
