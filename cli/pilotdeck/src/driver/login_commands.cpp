/*
 * Implements the login and logout commands on top of a LoginService, printing every line through
 * the Console. Login first loads the dotenv file and resolves the OAuth base URL and client id. It
 * then checks a saved token with a user lookup, forcing one refresh if the lookup rejects the
 * token as invalid. Without a valid token it runs the browser flow, and in debug mode it shows
 * each poll payload with token fields masked. Any exception that escapes the command is printed as
 * a login failure and gives exit status 1.
 */
#include "driver/login_commands.hpp"

#include "config/errors.hpp"
#include "config/runtime_settings.hpp"
#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

using console::escape_markup;

namespace {

constexpr const char* TOKEN_MASK = "***";
constexpr int MAX_MASK_DEPTH = 100;

nlohmann::ordered_json mask_at(const nlohmann::ordered_json& value, int depth) {
  // Past depth 100 the whole remaining subtree becomes the mask instead of recursing further,
  // which keeps recursion bounded on very deeply nested payloads.
  if (depth > MAX_MASK_DEPTH) return TOKEN_MASK;  // nothing that deep is shown
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The match is a case-insensitive substring test, so keys such as "accessToken",
      // "refresh_token" and "TOKEN" are all masked, along with their whole value even when it is
      // an object.
      if (ascii::lower(it.key()).find("token") != std::string::npos)
        out[it.key()] = TOKEN_MASK;
      else
        out[it.key()] = mask_at(it.value(), depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(mask_at(item, depth + 1));
    return out;
  }
  return value;
}

std::optional<std::string> lookup_user(oauth::LoginService& login, const std::string& base, const std::string& token) {
  auto user = login.fetch_user_id_from_token(base, token);
  // An empty user id counts as none, so the success line leaves out "user_id=".
  if (user && user->empty()) return std::nullopt;
  return user;
}

void print_login_failure(console::Console& console, const std::string& text) {
  // The login module words a refused login "login failed: ..." itself; the line says it once.
  constexpr std::string_view module_prefix = "login failed: ";
  std::string_view reason = text;
  // For example, "login failed: denied" prints as "Login failed: denied", while a bare "login
  // failed: " leaves an empty reason and falls back to "login failed".
  if (reason.starts_with(module_prefix)) reason.remove_prefix(module_prefix.size());
  console.print("[red]Login failed:[/red] " + escape_markup(reason.empty() ? "login failed" : bounded_text(reason)));
}

// Declared here so handle_login_command can call it before its definition in the later anonymous
// namespace.
int login_command(oauth::LoginService& login, console::Console& console, bool debug);

}  // namespace

nlohmann::ordered_json mask_token_values(const nlohmann::ordered_json& value) { return mask_at(value, 0); }

int handle_login_command(oauth::LoginService& login, console::Console& console, bool debug) {
  // Every failure is reported where the command's other lines go (a lookup the service cannot
  // answer, an unreadable folder), never as a bare line on standard error.
  try {
    return login_command(login, console, debug);
  } catch (const std::exception& e) {
    print_login_failure(console, e.what());
    return 1;
  }
}

namespace {

int login_command(oauth::LoginService& login, console::Console& console, bool debug) {
  load_dotenv(dotenv_path());
  const std::string base = login.resolve_oauth_base_url();
  const std::string client_id = login.resolve_oauth_client_id();

  std::optional<std::string> user_id;
  bool logged_in = false;
  std::optional<std::string> token = login.get_valid_token(base, client_id);
  // A missing or empty saved token skips the check and goes straight to the browser flow.
  if (token && !token->empty()) {
    try {
      user_id = lookup_user(login, base, *token);
      logged_in = true;
    } catch (const oauth::InvalidTokenError&) {
      std::optional<std::string> refreshed = login.force_refresh_token(base, client_id);
      if (refreshed && !refreshed->empty()) {
        try {
          user_id = lookup_user(login, base, *refreshed);
          logged_in = true;
        } catch (const oauth::InvalidTokenError&) {
        }
      }
    }
  }
  if (logged_in) {
    std::string line = "[green]Already logged in.[/green]";
    if (user_id) line += "  user_id=" + escape_markup(bounded_text(*user_id));
    console.print(line);
    return 0;
  }

  auto on_authorize_url = [&console](const std::string& url, const std::string& user_code) {
    console.print("[bold]Opening browser for login\u2026[/bold]");
    // The address is shown whole; it is a hyperlink where it can be one safely.
    bool linkable = url.find_first_of("[]\\ \t\r\n") == std::string::npos && console::is_valid_style("link " + url);
    std::string shown = escape_markup(url);
    if (linkable) shown = "[link=" + url + "]" + shown + "[/link]";
    console.print("If the browser did not open, copy this URL:\n" + shown);
    if (!user_code.empty()) console.print(enter_code_markup(user_code));
  };
  oauth::LoginService::PollResponseCallback on_poll_response;
  if (debug) {
    on_poll_response = [&console](const nlohmann::ordered_json& payload) {
      // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing
      // while the payload is dumped.
      std::string text = mask_token_values(payload).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      console.print("[dim]poll response: " + escape_markup(text) + "[/dim]");
    };
  }
  oauth::LoginResult result;
  try {
    result = login.run_login_flow(base, client_id, on_authorize_url, on_poll_response);
  } catch (const std::exception& e) {
    print_login_failure(console, e.what());
    return 1;
  }
  user_id.reset();
  try {
    user_id = lookup_user(login, base, result.tokens.access_token);
  } catch (const std::exception&) {
    user_id.reset();
  }
  std::string line = "[green]Login successful![/green]";
  if (user_id) line += "  user_id=" + escape_markup(bounded_text(*user_id));
  console.print(line);
  return 0;
}

}  // namespace

int handle_logout_command(oauth::LoginService& login, console::Console& console) {
  // A false result means there were no saved tokens to remove; both branches return 0.
  if (login.clear_saved_tokens())
    console.print("[green]Logged out successfully.[/green] Saved tokens have been removed.");
  else
    console.print("[dim]No saved tokens found \u2014 already logged out.[/dim]");
  return 0;
}

}  // namespace vornik::pilotdeck
