// The real login service: device-code login, refresh and identity lookups over HTTP, and the
// saved login in the user's private folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <common/ascii.hpp>
#include <oauth/oauth.hpp>

#include "answers.hpp"
#include "build_defaults.hpp"
#include "http.hpp"
#include "token_store.hpp"

extern char** environ;

namespace vornik::oauth {
namespace {

namespace fs = std::filesystem;
using detail::HttpRequest;
using detail::HttpResponse;
using detail::HttpStatusError;

constexpr double SLOW_DOWN_STEP = 5;  // seconds added on each "slow_down"
// A renewal holds its lock for one exchange with the login service (bounded by the HTTP time
// limit) and a save: a run waits that long and this much more before it gives up on a holder.
constexpr double RENEWAL_LOCK_MARGIN_SECONDS = 5;
constexpr const char* DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";

using ascii::trim;

bool is_truthy(const char* value) { return value && ascii::means_yes(value); }

// Hands the URL to the desktop's opener: argument vector, no shell, no inherited terminal.
// Anything but an http(s) URL stays unopened, so the service cannot slip an option to xdg-open.
void open_browser(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;  // no opener: the user still has the printed URL
  // Reap the opener whenever it ends without holding up the login.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HttpLoginService final : public LoginService {
 public:
  explicit HttpLoginService(LoginServiceOptions options) : options_(std::move(options)) {}

  std::string resolve_oauth_base_url(std::optional<std::string_view> url) override {
    if (url) return normalize_base_url(*url);
    if (const char* env = std::getenv("VORNIK_OAUTH_BASE_URL")) {
      if (std::string value = normalize_base_url(env); !value.empty()) return value;
    }
    return normalize_base_url(detail::BUILD_DEFAULT_BASE_URL);
  }

  std::string resolve_oauth_client_id() override {
    if (const char* env = std::getenv("VORNIK_OAUTH_CLIENT_ID")) {
      if (std::string value = trim(env); !value.empty()) return value;
    }
    return trim(detail::BUILD_DEFAULT_CLIENT_ID);
  }

  std::string env_default(std::string_view key) override {
    if (key == "ws_url") return detail::BUILD_DEFAULT_WS_URL;
    if (key == "file_api_url") return detail::BUILD_DEFAULT_FILE_API_URL;
    throw std::invalid_argument("env_default: unknown key \"" + std::string(key) +
                                "\" (expected \"ws_url\" or \"file_api_url\")");
  }

  std::optional<OAuthTokens> load_saved_tokens() override { return detail::read_tokens(tokens_path()); }

  std::optional<std::string> get_valid_token(const std::string& oauth_base_url, const std::string& client_id) override {
    const auto saved = saved_login_for(oauth_base_url, client_id);
    if (!saved) return std::nullopt;
    if (token_is_still_valid(*saved)) return saved->access_token;
    // An expired login whose refresh token is still good is renewed once, so an hourly token
    // does not send the user back to the browser.
    if (saved->refresh_token.empty()) return std::nullopt;
    try {
      // A renewal that is not saved still serves this run; the next one logs in again.
      return renew_saved_login(oauth_base_url, client_id, saved->access_token, false);
    } catch (const detail::LockBusy&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  bool token_is_still_valid(const OAuthTokens& tokens) override { return tokens_valid_at(tokens, now()); }

  void save_tokens(const OAuthTokens& tokens) override { detail::write_tokens(tokens_path(true), tokens); }

  OAuthTokens refresh_tokens(const std::string& oauth_base_url, const std::string& client_id,
                             const std::string& refresh_token) override {
    constexpr std::string_view step = "token refresh";
    if (refresh_token.empty()) throw LoginError("token refresh failed: there is no refresh token");
    HttpRequest request = post(endpoint(oauth_base_url, "/oauth/token"));
    request.form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}};
    return issued(detail::read_token_answer(detail::perform(request, step), step, refresh_token), oauth_base_url,
                  client_id);
  }

  std::optional<std::string> force_refresh_token(const std::string& oauth_base_url,
                                                 const std::string& client_id) override {
    // Only the saved login's own refresh token, and only at the service that issued it.
    const auto saved = saved_login_for(oauth_base_url, client_id);
    if (!saved || saved->refresh_token.empty()) return std::nullopt;
    try {
      return renew_saved_login(oauth_base_url, client_id, saved->access_token, true);
    } catch (const HttpStatusError& e) {
      // A refused refresh token means no new login; an outage is an error the caller sees.
      if (e.status() >= 400 && e.status() < 500) return std::nullopt;
      throw;
    }
  }

  LoginResult run_login_flow(const std::string& oauth_base_url, const std::string& client_id,
                             const AuthorizeUrlCallback& on_authorize_url,
                             const PollResponseCallback& on_poll_response) override {
    const std::string token_url = endpoint(oauth_base_url, "/oauth/token");
    HttpRequest start = post(endpoint(oauth_base_url, "/oauth/device/code"));
    start.form = {{"client_id", client_id}};
    const detail::DeviceGrant grant = detail::read_device_answer(detail::perform(start, "device authorization"));
    const double deadline = now() + grant.lifetime;

    if (on_authorize_url) on_authorize_url(grant.authorize_url, grant.user_code);
    if (options_.open_browser && !is_truthy(std::getenv("VORNIK_NO_BROWSER"))) open_browser(grant.authorize_url);

    HttpRequest poll = post(token_url);
    poll.form = {{"grant_type", DEVICE_GRANT}, {"device_code", grant.device_code}, {"client_id", client_id}};
    double interval = grant.interval;
    for (;;) {
      // No wait outlives the code.
      wait(std::min(interval, deadline - now()));
      if (now() >= deadline) throw LoginError("login failed: the login code expired before the login was approved");
      const HttpResponse r = detail::perform(poll, "login");
      if (on_poll_response) {
        if (const Json shown = detail::shown_poll_answer(r); shown.is_object()) on_poll_response(shown);
      }
      detail::PollAnswer answer = detail::read_poll_answer(r);
      if (answer.state == detail::PollAnswer::State::issued) {
        OAuthTokens tokens = issued(std::move(answer.tokens), oauth_base_url, client_id);
        save_tokens(tokens);
        return LoginResult{std::move(tokens)};
      }
      if (answer.state == detail::PollAnswer::State::slow_down) interval += SLOW_DOWN_STEP;
    }
  }

  std::optional<std::string> fetch_user_id_from_token(const std::string& oauth_base_url,
                                                      const std::string& token) override {
    constexpr std::string_view step = "user lookup";
    HttpRequest request = get(endpoint(oauth_base_url, "/oauth/userinfo"));
    request.bearer = token;
    return detail::read_user_id_answer(detail::perform(request, step));
  }

  Json fetch_harbrook_account(const std::string& oauth_base_url, const std::string& user_id,
                              const std::optional<std::string>& user_token) override {
    constexpr std::string_view step = "account lookup";
    HttpRequest request = get(endpoint(oauth_base_url, "/api/account") + "?user_id=" + detail::url_escape(user_id));
    request.bearer = user_token;
    return detail::read_account_answer(detail::perform(request, step));
  }

  bool clear_saved_tokens() override { return detail::remove_tokens(tokens_path()); }

 private:
  double now() const { return options_.clock ? options_.clock() : system_now(); }

  void wait(double seconds) const {
    if (options_.sleep) return options_.sleep(seconds);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  fs::path tokens_path(bool for_saving = false) const {
    return options_.tokens_path.empty() ? detail::default_tokens_path(for_saving) : options_.tokens_path;
  }

  // Renews the saved login under the lock that other runs renewing it take too. Once the lock
  // is held the file is read again: a login another run renewed meanwhile (its access token
  // no longer `spent`) is taken as it is, so each refresh token is sent once. Absent when there
  // is then no saved login here or no refresh token. Throws what refresh_tokens throws,
  // detail::LockBusy, and with `must_save` a LoginError when the renewal cannot be saved.
  std::optional<std::string> renew_saved_login(const std::string& oauth_base_url, const std::string& client_id,
                                               const std::string& spent, bool must_save) {
    const auto wait = std::chrono::duration<double>(options_.http_timeout_seconds + RENEWAL_LOCK_MARGIN_SECONDS);
    const auto lock = detail::lock_tokens(tokens_path(), std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    const auto saved = saved_login_for(oauth_base_url, client_id);
    if (!saved) return std::nullopt;
    if (saved->access_token != spent && token_is_still_valid(*saved)) return saved->access_token;
    if (saved->refresh_token.empty()) return std::nullopt;
    OAuthTokens fresh = refresh_tokens(oauth_base_url, client_id, saved->refresh_token);
    try {
      save_tokens(fresh);
    } catch (const LoginError&) {
      if (must_save) throw;
    }
    return fresh.access_token;
  }

  std::optional<OAuthTokens> saved_login_for(const std::string& oauth_base_url, const std::string& client_id) {
    auto saved = load_saved_tokens();
    if (!saved || normalize_base_url(saved->oauth_base_url) != normalize_base_url(oauth_base_url) ||
        saved->client_id != client_id)
      return std::nullopt;
    return saved;
  }

  std::string endpoint(const std::string& oauth_base_url, std::string_view path) const {
    const std::string base = normalize_base_url(oauth_base_url);
    if (base.empty()) throw LoginError("the login service address is not set (VORNIK_OAUTH_BASE_URL)");
    return base + std::string(path);
  }

  HttpRequest get(std::string url) const {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout_seconds = options_.http_timeout_seconds;
    return request;
  }

  HttpRequest post(std::string url) const {
    HttpRequest request = get(std::move(url));
    request.post = true;
    return request;
  }

  // A login the service issued, stamped with when and where.
  OAuthTokens issued(OAuthTokens tokens, const std::string& oauth_base_url, const std::string& client_id) const {
    tokens.saved_at = now();
    tokens.oauth_base_url = normalize_base_url(oauth_base_url);
    tokens.client_id = client_id;
    return tokens;
  }

  LoginServiceOptions options_;
};

}  // namespace

std::string normalize_base_url(std::string_view url) {
  std::string text = trim(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool tokens_valid_at(const OAuthTokens& tokens, double now) {
  return !tokens.access_token.empty() && tokens.saved_at + tokens.expires_in - 60 > now;
}

std::unique_ptr<LoginService> make_login_service(LoginServiceOptions options) {
  return std::make_unique<HttpLoginService>(std::move(options));
}

std::unique_ptr<LoginService> make_login_service() { return make_login_service(LoginServiceOptions{}); }

}  // namespace vornik::oauth
