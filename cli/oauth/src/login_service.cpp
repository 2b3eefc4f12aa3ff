// The real login service: device-code login, refresh and identity lookups over HTTP, and the
// saved login in the user's private folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <common/ascii.hpp>
#include <common/json_depth.hpp>
#include <oauth/oauth.hpp>

#include "build_defaults.hpp"
#include "http.hpp"
#include "token_store.hpp"

extern char** environ;

namespace vornik::oauth {
namespace {

namespace fs = std::filesystem;
using detail::HttpRequest;
using detail::HttpResponse;

constexpr double DEFAULT_POLL_INTERVAL = 5;       // seconds, when the service names none
constexpr double SLOW_DOWN_STEP = 5;              // seconds added on each "slow_down"
constexpr double DEFAULT_CODE_LIFETIME = 900;     // seconds, when the service names none
constexpr double DEFAULT_TOKEN_LIFETIME = 3600;   // seconds, when the service names none
constexpr const char* DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";

// A non-success HTTP status; forced refresh tells a refused refresh token from an outage by it.
class HttpStatusError : public LoginError {
 public:
  HttpStatusError(const std::string& text, long status) : LoginError(text), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

using ascii::trim;

bool is_truthy(const char* value) {
  if (!value) return false;
  std::string v = trim(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool is_success(const HttpResponse& r) { return r.status >= 200 && r.status < 300; }

// Nesting past the limit costs recursion wherever the value is used; such an answer is
// malformed, like one that is not JSON.
bool too_deep(const HttpResponse& r) { return !json_depth::within(r.body); }

// The answer's JSON; discarded when it is not JSON or nests too deep.
Json parse_body(const HttpResponse& r) {
  if (too_deep(r)) return Json(Json::value_t::discarded);
  return Json::parse(r.body, nullptr, false);
}

[[noreturn]] void fail_malformed(std::string_view step, const HttpResponse& r, std::string_view what) {
  throw LoginError(std::string(step) + " failed: the answer " + std::string(what) + " (HTTP " +
                   std::to_string(r.status) + ")");
}

std::string nesting_text() {
  return "nests deeper than " + std::to_string(json_depth::MAX_JSON_DEPTH) + " levels";
}

// The service's OAuth error code, when it is a plain identifier; free text is never repeated.
std::string error_code(const Json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return {};
  const std::string code = it->get<std::string>();
  const bool plain = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
  return plain ? code : std::string();
}

[[noreturn]] void fail_status(std::string_view step, const HttpResponse& r) {
  std::string text = std::string(step) + " failed: HTTP " + std::to_string(r.status);
  if (const std::string code = error_code(parse_body(r)); !code.empty()) text += " (" + code + ")";
  throw HttpStatusError(text, r.status);
}

Json parse_object(const HttpResponse& r, std::string_view step) {
  if (too_deep(r)) fail_malformed(step, r, nesting_text());
  Json body = parse_body(r);
  if (body.is_discarded() || !body.is_object()) fail_malformed(step, r, "is not a JSON object");
  return body;
}

std::string text_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds given as a JSON number or a numeric text; absent when neither.
std::optional<double> seconds_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = trim(it->get<std::string>());
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return value;
  }
  return std::nullopt;
}

// Poll responses go to a display callback; it never needs to see the tokens themselves.
Json masked(Json response) {
  for (const char* key : {"access_token", "refresh_token", "id_token"}) {
    if (const auto it = response.find(key); it != response.end() && it->is_string()) *it = "***";
  }
  return response;
}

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
    if (!saved || !token_is_still_valid(*saved)) return std::nullopt;
    return saved->access_token;
  }

  bool token_is_still_valid(const OAuthTokens& tokens) override { return tokens_valid_at(tokens, now()); }

  void save_tokens(const OAuthTokens& tokens) override { detail::write_tokens(tokens_path(true), tokens); }

  OAuthTokens refresh_tokens(const std::string& oauth_base_url, const std::string& client_id,
                             const std::string& refresh_token) override {
    constexpr std::string_view step = "token refresh";
    if (refresh_token.empty()) throw LoginError("token refresh failed: there is no refresh token");
    HttpRequest request = post(endpoint(oauth_base_url, "/oauth/token"));
    request.form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}};
    const HttpResponse r = detail::perform(request, step);
    if (!is_success(r)) fail_status(step, r);
    return issued_tokens(parse_object(r, step), step, oauth_base_url, client_id, refresh_token);
  }

  std::optional<std::string> force_refresh_token(const std::string& oauth_base_url,
                                                 const std::string& client_id) override {
    // Only the saved login's own refresh token, and only at the service that issued it.
    const auto saved = saved_login_for(oauth_base_url, client_id);
    if (!saved || saved->refresh_token.empty()) return std::nullopt;
    OAuthTokens fresh;
    try {
      fresh = refresh_tokens(oauth_base_url, client_id, saved->refresh_token);
    } catch (const HttpStatusError& e) {
      // A refused refresh token means no new login; an outage is an error the caller sees.
      if (e.status() >= 400 && e.status() < 500) return std::nullopt;
      throw;
    }
    save_tokens(fresh);
    return fresh.access_token;
  }

  LoginResult run_login_flow(const std::string& oauth_base_url, const std::string& client_id,
                             const AuthorizeUrlCallback& on_authorize_url,
                             const PollResponseCallback& on_poll_response) override {
    const std::string token_url = endpoint(oauth_base_url, "/oauth/token");
    HttpRequest start = post(endpoint(oauth_base_url, "/oauth/device/code"));
    start.form = {{"client_id", client_id}};
    const HttpResponse started = detail::perform(start, "device authorization");
    if (!is_success(started)) fail_status("device authorization", started);
    const Json device = parse_object(started, "device authorization");

    const std::string device_code = text_member(device, "device_code");
    if (device_code.empty()) throw LoginError("device authorization failed: the answer has no device_code");
    std::string authorize_url = text_member(device, "verification_uri_complete");
    if (authorize_url.empty()) authorize_url = text_member(device, "verification_uri");
    if (authorize_url.empty()) throw LoginError("device authorization failed: the answer has no verification_uri");
    double interval = seconds_member(device, "interval").value_or(DEFAULT_POLL_INTERVAL);
    if (!(interval >= 0)) interval = DEFAULT_POLL_INTERVAL;
    double lifetime = seconds_member(device, "expires_in").value_or(DEFAULT_CODE_LIFETIME);
    if (!(lifetime > 0)) lifetime = DEFAULT_CODE_LIFETIME;
    const double deadline = now() + lifetime;

    if (on_authorize_url) on_authorize_url(authorize_url);
    if (options_.open_browser && !is_truthy(std::getenv("VORNIK_NO_BROWSER"))) open_browser(authorize_url);

    HttpRequest poll = post(token_url);
    poll.form = {{"grant_type", DEVICE_GRANT}, {"device_code", device_code}, {"client_id", client_id}};
    for (;;) {
      wait(interval);
      if (now() >= deadline) throw LoginError("login failed: the login code expired before the login was approved");
      const HttpResponse r = detail::perform(poll, "login");
      const Json answer = parse_body(r);
      if (on_poll_response && answer.is_object()) on_poll_response(masked(answer));
      if (is_success(r)) {
        OAuthTokens tokens = issued_tokens(parse_object(r, "login"), "login", oauth_base_url, client_id, "");
        save_tokens(tokens);
        return LoginResult{std::move(tokens)};
      }
      const std::string code = error_code(answer);
      if (code == "authorization_pending") continue;
      if (code == "slow_down") {
        interval += SLOW_DOWN_STEP;
        continue;
      }
      if (code == "access_denied") throw LoginError("login failed: access was denied");
      if (code == "expired_token") throw LoginError("login failed: the login code expired before the login was approved");
      fail_status("login", r);
    }
  }

  std::optional<std::string> fetch_user_id_from_token(const std::string& oauth_base_url,
                                                      const std::string& token) override {
    constexpr std::string_view step = "user lookup";
    HttpRequest request = get(endpoint(oauth_base_url, "/oauth/userinfo"));
    request.bearer = token;
    const HttpResponse r = detail::perform(request, step);
    reject_on_auth_status(step, r);
    if (!is_success(r)) fail_status(step, r);
    const Json body = parse_object(r, step);
    const auto it = body.find("user_id");
    if (it == body.end()) return std::nullopt;
    if (it->is_number_integer()) return it->dump();
    if (!it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  }

  Json fetch_harbrook_account(const std::string& oauth_base_url, const std::string& user_id,
                              const std::optional<std::string>& user_token) override {
    constexpr std::string_view step = "account lookup";
    HttpRequest request = get(endpoint(oauth_base_url, "/api/account") + "?user_id=" + detail::url_escape(user_id));
    request.bearer = user_token;
    const HttpResponse r = detail::perform(request, step);
    reject_on_auth_status(step, r);
    if (r.status == 404) return nullptr;
    if (!is_success(r)) fail_status(step, r);
    if (trim(r.body).empty()) return nullptr;
    if (too_deep(r)) fail_malformed(step, r, nesting_text());
    Json account = parse_body(r);
    if (account.is_discarded()) fail_malformed(step, r, "is not JSON");
    return account;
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

  static void reject_on_auth_status(std::string_view step, const HttpResponse& r) {
    if (r.status == 401 || r.status == 403)
      throw InvalidTokenError(std::string(step) + " failed: HTTP " + std::to_string(r.status) + " (token rejected)");
  }

  // The login record from a token answer; a refresh answer may keep the old refresh token.
  OAuthTokens issued_tokens(const Json& answer, std::string_view step, const std::string& oauth_base_url,
                            const std::string& client_id, const std::string& previous_refresh_token) const {
    OAuthTokens tokens;
    tokens.access_token = text_member(answer, "access_token");
    if (tokens.access_token.empty()) throw LoginError(std::string(step) + " failed: the answer has no access_token");
    tokens.refresh_token = text_member(answer, "refresh_token");
    if (tokens.refresh_token.empty()) tokens.refresh_token = previous_refresh_token;
    tokens.expires_in = seconds_member(answer, "expires_in").value_or(DEFAULT_TOKEN_LIFETIME);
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
