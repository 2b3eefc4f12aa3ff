// Resolution of endpoint, token, user, thread and query settings into the runtime defaults.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/cli_args.hpp"
#include "console/console.hpp"
#include "oauth/oauth.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// Where the run's access token came from.
enum class TokenOrigin {
  None,
  Option,           // --token
  Environment,      // VORNIK_AUTH_TOKEN (the .env file included)
  ConfiguredToken,  // "defaultToken" in --config
  SavedLogin,       // the machine's saved login
  BrowserLogin,     // the login this run started
};

// The 13 runtime settings, in their fixed order, plus what a later token refresh needs.
struct RuntimeDefaults {
  std::string url;
  std::optional<std::string> token;
  std::string file_api_url;
  std::optional<std::string> user_id;
  std::optional<std::string> language;
  std::optional<std::string> thread_id;
  bool explicit_thread_id = false;
  std::string scenario;
  Json config_payload = Json::object();
  bool openclaw_mode = false;
  std::string wheel_server_url;
  std::string oauth_base_url;
  std::string oauth_client_id;

  TokenOrigin token_origin = TokenOrigin::None;
  // The configured token object's record (kept in memory only, never saved), when the
  // token came from one; its refresh token refreshes that token.
  std::optional<oauth::OAuthTokens> configured_tokens;

  // The 13 keys in order; with `mask_secrets` the token and the payload's "user_token"
  // are shown as "***".
  Json to_json(bool mask_secrets = true) const;
};

struct LoadOptions {
  // Console of the browser-login notices; absent: a console built for the terminal.
  std::shared_ptr<console::Console> login_console;
};

// Loads ~/.vornik/.env, then resolves every setting. Throws CliInvocationError for
// invalid settings; other failures of the login service pass on.
RuntimeDefaults load_runtime_defaults(const ParsedArgs& args, oauth::LoginService& login,
                                      const LoadOptions& options = {});

// A new access token for the run's token, or absent when it may not or cannot be
// refreshed: only the saved login's own token (forced refresh of the saved login) and
// a configured token object with its own refresh token are ever refreshed; a token the
// caller gave is never swapped for the saved login. Does not change `cfg.token`.
// Errors of the saved login's forced refresh pass on.
std::optional<std::string> refresh_run_token(RuntimeDefaults& cfg, oauth::LoginService& login);

// The user's home folder (HOME, else the password database).
std::filesystem::path home_directory();
// ~/.vornik/.env
std::filesystem::path dotenv_path();
// Sets each variable of the file that is not set yet; a missing file sets nothing.
void load_dotenv(const std::filesystem::path& path);

}  // namespace vornik::pilotdeck
