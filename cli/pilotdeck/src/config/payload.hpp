// The query settings payload of `--config` and the token it may carry under "defaultToken".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <common/json_depth.hpp>
#include <common/json_truth.hpp>
#include <nlohmann/json.hpp>

#include "oauth/oauth.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// Deepest nesting of outside JSON that is read or searched.
using json_depth::MAX_JSON_DEPTH;

// Absent, null, false, zero, "" and empty arrays or objects.
using json_truth::is_falsy;

// The `--config` text: absent when absent or blank; a JSON object; or the loose
// key/value form. Throws CliInvocationError ("Invalid --config JSON.") otherwise.
std::optional<Json> parse_config_payload(const std::optional<std::string>& raw_config);
// Flat object of the loose form, an empty object, or absent when the text is not one.
std::optional<Json> parse_loose_config_payload(std::string_view raw_text);
std::vector<std::string> split_top_level_pairs(std::string_view text);
std::string strip_wrapping_quotes(std::string_view value);
// Depth-first search for a key; a null value counts as absent. Levels deeper than
// MAX_JSON_DEPTH are not searched.
std::optional<Json> find_config_value(const Json& payload, std::string_view target_key);

// A text holding a JSON object becomes that object; anything else comes back unchanged.
Json parse_configured_token_payload(const Json& raw_value);
// The token object's record, or absent when the value is not a token object.
std::optional<oauth::OAuthTokens> configured_tokens_from_payload(const Json& raw_value, oauth::LoginService& login,
                                                                 const std::string& oauth_base_url,
                                                                 const std::string& client_id);

// A token found under "defaultToken".
struct ConfiguredToken {
  std::string access_token;
  // Present when it came from a token object: its (possibly refreshed) record, so that a
  // rejected token can be refreshed with its own refresh token.
  std::optional<oauth::OAuthTokens> tokens;
  // The token object became the saved login.
  bool saved = false;
};

// The configured token, refreshed when it is an expired token object with a refresh
// token. A token object with a refresh token, still valid or refreshed, becomes the saved
// login (a failure to save passes on) when `may_replace_saved_login` (asked only then) says
// so, or when it is not given; otherwise the object serves the run from memory only.
std::optional<ConfiguredToken> resolve_configured_token(const std::optional<Json>& config_payload,
                                                        oauth::LoginService& login,
                                                        const std::string& oauth_base_url,
                                                        const std::string& client_id,
                                                        const std::function<bool()>& may_replace_saved_login = {});

}  // namespace vornik::pilotdeck
