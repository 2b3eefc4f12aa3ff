// Resolution of endpoint, token, user, thread and query settings into the runtime defaults.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/cli_args.hpp"
#include "config/credentials.hpp"
#include "console/console.hpp"
#include "oauth/oauth.hpp"
#include "platform/terminal_caps.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// The 13 runtime settings as loaded, in their fixed order, plus where the token came from.
// A snapshot: once the session runs, the token belongs to its Credentials (the payload's
// "user_token" alone keeps the start-up token, which every query carries).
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
  // The configured token object's record, when the token came from one; its refresh token
  // refreshes that token.
  std::optional<oauth::OAuthTokens> configured_tokens;
  // The configured token object is the machine's saved login too: only when there was no
  // still-valid saved login at start-up, so another account's login is never replaced.
  bool configured_tokens_saved = false;

  // The 13 keys in order; with `mask_secrets` the token and the payload's "user_token"
  // are shown as "***".
  Json to_json(bool mask_secrets = true) const;
};

struct LoadOptions {
  // Console of the browser-login notices; required when the browser login may run.
  std::shared_ptr<console::Console> login_console;
  // The browser login waits for a person: it runs only when standard input is a terminal.
  TerminalCaps caps;
};

// The settings and the live owner of their token, built once by the load (which may already
// have refreshed the token) and then moved into the session's connection.
struct LoadedSettings {
  RuntimeDefaults settings;
  Credentials credentials;
};

// Loads ~/.vornik/.env, then resolves every setting. Throws CliInvocationError for
// invalid settings; other failures of the login service pass on. The login service's calls
// block the caller's loop: it runs before anything else of the session does.
boost::asio::awaitable<LoadedSettings> load_runtime_defaults(const ParsedArgs& args, oauth::LoginService& login,
                                                            const LoadOptions& options = {});

// A live owner of the token `cfg` holds; the load builds the run's own with it.
Credentials credentials_for(const RuntimeDefaults& cfg, oauth::LoginService& login);

// The line both login roads print right after the login address when the code must be typed
// there (the service gave no address that carries it).
std::string enter_code_markup(const std::string& user_code);

// ~/.vornik/.env
std::filesystem::path dotenv_path();
// The most of a .env file that is read.
inline constexpr std::size_t MAX_DOTENV_BYTES = 1 << 20;
// Sets each variable of the file that is not set yet. Only a regular file is read (a FIFO
// or a device would hang or never end), and only its first MAX_DOTENV_BYTES; a missing
// file sets nothing.
void load_dotenv(const std::filesystem::path& path);

}  // namespace vornik::pilotdeck
