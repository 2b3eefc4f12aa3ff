// The `--config` text: strict JSON or the loose key/value form, the depth-first key
// search, and the "defaultToken" resolution against a scripted login service.
#include <fake_login_service.hpp>

#include "config/errors.hpp"
#include "config/payload.hpp"
#include "fuzz_support.hpp"

using namespace vornik;
using pilotdeck::Json;

namespace {

// Seeds carry this marker inside their tokens; no error text may repeat it.
constexpr std::string_view kSecretMarker = "SECRET";

bool leaks(std::string_view text) { return text.find(kSecretMarker) != std::string_view::npos; }

bool trimmed(const std::string& s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(fuzz::as_text(data, size));

  if (auto loose = pilotdeck::parse_loose_config_payload(raw)) {
    FUZZ_CHECK(loose->is_object());
    for (const auto& [key, value] : loose->items()) {
      FUZZ_CHECK(!key.empty());
      FUZZ_CHECK(value.is_string() || value.is_boolean() || value.is_null());
    }
  }

  std::optional<Json> payload;
  try {
    payload = pilotdeck::parse_config_payload(raw);
  } catch (const pilotdeck::CliInvocationError& e) {
    FUZZ_CHECK(e.summary() == "Invalid --config JSON.");
    FUZZ_CHECK(!leaks(e.what()) && !leaks(e.hint()) && !leaks(e.detail().value_or("")));
    return 0;
  }
  if (!payload) return 0;
  FUZZ_CHECK(payload->is_object());

  for (const char* key : {"defaultToken", "harbrook_account", "user_token"}) {
    if (auto found = pilotdeck::find_config_value(*payload, key)) FUZZ_CHECK(!found->is_null());
  }

  oauth::FakeLoginService login;
  oauth::OAuthTokens fresh;
  fresh.access_token = "fresh-access";
  fresh.refresh_token = "fresh-refresh";
  fresh.expires_in = 3600;
  fresh.saved_at = login.now;
  fresh.oauth_base_url = login.base_url;
  fresh.client_id = login.client_id;
  login.refresh_answers["rt-SECRET-1"] = fresh;
  fresh.access_token = "";
  login.refresh_answers["rt-empty"] = fresh;

  // Never throws: a refusal of the login service means "no configured token".
  const auto configured = pilotdeck::resolve_configured_token(payload, login, login.base_url, login.client_id);
  if (configured) {
    FUZZ_CHECK(!configured->access_token.empty());
    FUZZ_CHECK(trimmed(configured->access_token));
    if (configured->tokens) {
      FUZZ_CHECK(configured->tokens->access_token == configured->access_token);
      FUZZ_CHECK(configured->tokens->oauth_base_url == login.base_url);
      FUZZ_CHECK(configured->tokens->client_id == login.client_id);
    }
  }
  // Only a token object with a refresh token becomes the saved login, and what is saved is the
  // token the run uses; no login flow ever starts.
  if (login.saved) {
    FUZZ_CHECK(configured && configured->tokens);
    FUZZ_CHECK(!login.saved->refresh_token.empty());
    FUZZ_CHECK(login.saved->access_token == configured->access_token);
  }
  for (const auto& call : login.calls) FUZZ_CHECK(call != "run_login_flow");
  return 0;
}
