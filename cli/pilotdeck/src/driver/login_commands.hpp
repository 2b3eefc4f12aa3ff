// The `login` and `logout` commands: plain blocking calls, no event loop.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "console/console.hpp"
#include "oauth/oauth.hpp"

namespace vornik::pilotdeck {

// Reports a valid saved login (refreshing a rejected one once) or runs the browser login.
// Returns the exit status: 1 when the login flow fails, else 0.
int handle_login_command(oauth::LoginService& login, console::Console& console, bool debug);
// Removes the saved login; always 0.
int handle_logout_command(oauth::LoginService& login, console::Console& console);

// The value of every member whose name contains "token" (any letter case, any depth)
// replaced by a mask.
nlohmann::ordered_json mask_token_values(const nlohmann::ordered_json& value);

}  // namespace vornik::pilotdeck
