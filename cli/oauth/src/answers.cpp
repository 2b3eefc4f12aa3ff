#include "answers.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <common/ascii.hpp>
#include <common/json_depth.hpp>

namespace vornik::oauth::detail {
namespace {

constexpr double DEFAULT_POLL_INTERVAL = 5;      // seconds, when the service names none
constexpr double DEFAULT_CODE_LIFETIME = 900;    // seconds, when the service names none
constexpr double DEFAULT_TOKEN_LIFETIME = 3600;  // seconds, when the service names none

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
  throw LoginServiceError(std::string(step) + " failed: the answer " + std::string(what) + " (HTTP " +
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

// `secret`, the token the request carried, is never repeated even when the code echoes it.
[[noreturn]] void fail_status(std::string_view step, const HttpResponse& r, std::string_view secret = {}) {
  std::string text = std::string(step) + " failed: HTTP " + std::to_string(r.status);
  const std::string code = error_code(parse_body(r));
  if (!code.empty() && (secret.empty() || code.find(secret) == std::string::npos)) text += " (" + code + ")";
  if (r.status >= 500) throw LoginServiceError(text);
  throw HttpStatusError(text, r.status);
}

void reject_on_auth_status(std::string_view step, const HttpResponse& r) {
  if (r.status == 401 || r.status == 403)
    throw InvalidTokenError(std::string(step) + " failed: HTTP " + std::to_string(r.status) + " (token rejected)");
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

// Seconds given as a JSON number or a numeric text; absent when neither. A text such as "inf",
// "nan" or "1e999" is no time to wait or to keep a login for: absent too.
std::optional<double> seconds_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = ascii::trim(it->get<std::string>());
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_user_id_answer(const HttpResponse& r) {
  constexpr std::string_view step = "user lookup";
  reject_on_auth_status(step, r);
  if (!is_success(r)) fail_status(step, r);
  const Json body = parse_object(r, step);
  const auto it = body.find("user_id");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) return it->dump();
  if (!it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Json read_account_answer(const HttpResponse& r) {
  constexpr std::string_view step = "account lookup";
  reject_on_auth_status(step, r);
  if (r.status == 404) return nullptr;
  if (!is_success(r)) fail_status(step, r);
  if (ascii::trim(r.body).empty()) return nullptr;
  if (too_deep(r)) fail_malformed(step, r, nesting_text());
  Json account = parse_body(r);
  if (account.is_discarded()) fail_malformed(step, r, "is not JSON");
  return account;
}

OAuthTokens read_token_answer(const HttpResponse& r, std::string_view step, const std::string& previous_refresh_token) {
  if (!is_success(r)) fail_status(step, r, previous_refresh_token);
  const Json answer = parse_object(r, step);
  OAuthTokens tokens;
  tokens.access_token = text_member(answer, "access_token");
  if (tokens.access_token.empty()) throw LoginServiceError(std::string(step) + " failed: the answer has no access_token");
  tokens.refresh_token = text_member(answer, "refresh_token");
  if (tokens.refresh_token.empty()) tokens.refresh_token = previous_refresh_token;
  tokens.expires_in = seconds_member(answer, "expires_in").value_or(DEFAULT_TOKEN_LIFETIME);
  return tokens;
}

DeviceGrant read_device_answer(const HttpResponse& r) {
  constexpr std::string_view step = "device authorization";
  if (!is_success(r)) fail_status(step, r);
  const Json device = parse_object(r, step);
  DeviceGrant grant;
  grant.device_code = text_member(device, "device_code");
  if (grant.device_code.empty()) throw LoginServiceError("device authorization failed: the answer has no device_code");
  grant.authorize_url = text_member(device, "verification_uri_complete");
  if (grant.authorize_url.empty()) {
    grant.authorize_url = text_member(device, "verification_uri");
    if (grant.authorize_url.empty()) throw LoginServiceError("device authorization failed: the answer has no verification_uri");
    // The bare address needs the code typed there: without it the login could never be approved.
    grant.user_code = text_member(device, "user_code");
    if (grant.user_code.empty()) throw LoginServiceError("device authorization failed: the answer has no user_code");
  }
  grant.interval = seconds_member(device, "interval").value_or(DEFAULT_POLL_INTERVAL);
  // No interval (0 or less) would poll the service without a pause: the default, as for none.
  if (!(grant.interval > 0 && grant.interval <= MAX_POLL_INTERVAL)) grant.interval = DEFAULT_POLL_INTERVAL;
  grant.lifetime = seconds_member(device, "expires_in").value_or(DEFAULT_CODE_LIFETIME);
  if (!(grant.lifetime > 0)) grant.lifetime = DEFAULT_CODE_LIFETIME;
  return grant;
}

PollAnswer read_poll_answer(const HttpResponse& r) {
  if (is_success(r)) return {PollAnswer::State::issued, read_token_answer(r, "login", "")};
  const std::string code = error_code(parse_body(r));
  if (code == "authorization_pending") return {PollAnswer::State::pending, {}};
  if (code == "slow_down") return {PollAnswer::State::slow_down, {}};
  if (code == "access_denied") throw LoginError("login failed: access was denied");
  if (code == "expired_token") throw LoginError("login failed: the login code expired before the login was approved");
  fail_status("login", r);
}

Json shown_poll_answer(const HttpResponse& r) {
  Json answer = parse_body(r);
  if (!answer.is_object()) return Json(Json::value_t::discarded);
  for (const char* key : {"access_token", "refresh_token", "id_token"}) {
    if (const auto it = answer.find(key); it != answer.end() && it->is_string()) *it = "***";
  }
  return answer;
}

}  // namespace vornik::oauth::detail
