#include "config/runtime_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include <common/home.hpp>
#include <common/own_files.hpp>
#include <common/random_id.hpp>

#include "config/constants.hpp"
#include "config/errors.hpp"
#include "config/payload.hpp"
#include "config/run_modes.hpp"
#include "platform/console_io.hpp"
#include "platform/env.hpp"

namespace vornik::pilotdeck {
namespace {

const char* const kInvalidTokenSummary = "The provided token is invalid or expired.";
const char* const kInvalidTokenHint = "Token refresh failed. Run `vornik login` and complete browser authorization.";

using text::given;

// The settings read from an option, else an environment variable (~/.vornik/.env included),
// else a default.
enum Setting : std::size_t { URL, TOKEN, FILE_API_URL, USER_ID, LANGUAGE, SCENARIO, WHEEL_SERVER_URL, SETTING_COUNT };

enum class Spaces { trimmed, as_written };
// A variable whose text the services receive must be UTF-8 (env_text); the options are
// checked by the parser.
enum class Bytes { any, utf8 };

struct SettingDefault {
  enum Kind { none, text, login_service } kind = none;
  std::string_view value;  // the text, or the key of the login service's default
};

struct SettingRule {
  Setting setting;
  std::optional<std::string> ParsedArgs::*option;
  const char* variable;
  // An empty value counts as not given; trimmed first, a blank one is not given either.
  Spaces spaces;
  Bytes bytes;
  SettingDefault fallback;
};

// Read in this order: of several variables that are not UTF-8, the first is reported.
constexpr SettingRule SETTING_RULES[] = {
    {URL, &ParsedArgs::url, "PILOTDECK_URL", Spaces::trimmed, Bytes::any,
     {SettingDefault::login_service, "ws_url"}},
    {TOKEN, &ParsedArgs::token, "VORNIK_AUTH_TOKEN", Spaces::trimmed, Bytes::utf8, {}},
    {FILE_API_URL, &ParsedArgs::file_api_url, "PILOTDECK_FILE_API_URL", Spaces::as_written, Bytes::any,
     {SettingDefault::login_service, "file_api_url"}},
    {USER_ID, &ParsedArgs::user_id, "PILOTDECK_USER_ID", Spaces::trimmed, Bytes::utf8, {}},
    {LANGUAGE, &ParsedArgs::language, "PILOTDECK_LANGUAGE", Spaces::trimmed, Bytes::utf8, {}},
    {SCENARIO, &ParsedArgs::scenario, "PILOTDECK_SCENARIO", Spaces::trimmed, Bytes::utf8,
     {SettingDefault::text, DEFAULT_SCENARIO}},
    {WHEEL_SERVER_URL, &ParsedArgs::wheel_server_url, "PILOTDECK_WHEEL_SERVER_URL", Spaces::as_written, Bytes::any,
     {SettingDefault::text, DEFAULT_WHEEL_SERVER_URL}},
};

constexpr bool rules_in_setting_order() {
  std::size_t i = 0;
  for (const SettingRule& rule : SETTING_RULES)
    if (rule.setting != i++) return false;
  return i == SETTING_COUNT;
}
static_assert(rules_in_setting_order());

enum class SettingSource { option, environment, fallback };

struct ChosenSetting {
  std::optional<std::string> value;  // absent: not given and no default
  SettingSource source = SettingSource::fallback;
};

using ChosenSettings = std::array<ChosenSetting, SETTING_COUNT>;

ChosenSettings choose_settings(const ParsedArgs& args, oauth::LoginService& login) {
  ChosenSettings chosen;
  for (const SettingRule& rule : SETTING_RULES) {
    const auto usable = [&rule](const std::optional<std::string>& value) -> std::optional<std::string> {
      if (rule.spaces == Spaces::trimmed) return clean_optional_str(value);
      return given(value) ? value : std::nullopt;
    };
    ChosenSetting& choice = chosen[rule.setting];
    if (auto option = usable(args.*rule.option)) {
      choice = {std::move(option), SettingSource::option};
    } else if (auto variable = usable(rule.bytes == Bytes::utf8 ? env_text(rule.variable) : env_value(rule.variable))) {
      choice = {std::move(variable), SettingSource::environment};
    } else if (rule.fallback.kind == SettingDefault::login_service) {
      choice.value = login.env_default(rule.fallback.value);
    } else if (rule.fallback.kind == SettingDefault::text) {
      choice.value = std::string(rule.fallback.value);
    }
  }
  return chosen;
}

// Value of one .env line after its "=": quoted, or bare up to an " #" comment.
std::string dotenv_value(std::string_view raw) {
  std::string text = trim(raw);
  if (text.size() >= 1 && text.front() == '\'') {
    size_t close = text.find('\'', 1);
    return close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
  }
  if (text.size() >= 1 && text.front() == '"') {
    std::string out;
    for (size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < text.size()) {
        char n = text[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        continue;
      }
      out += c;
    }
    return out;
  }
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) return trim(std::string_view(text).substr(0, i));
  }
  if (!text.empty() && text.front() == '#') return "";
  return text;
}

// The link markup for a URL from outside: the URL as the link target when it can sit
// inside a tag, and always as escaped text.
std::string link_markup(const std::string& url) {
  std::string clean = console::sanitize_text(url);
  if (clean.find_first_of("[] \n\t") != std::string::npos || clean.empty()) return console::escape_markup(clean);
  return "[link=" + clean + "]" + console::escape_markup(clean) + "[/link]";
}

// One identity check or account lookup, a blocking call of the login service, under the rule
// of every call the run's token may fail. A token still rejected then (or never refreshed)
// is reported with the first rejection's text.
template <typename T>
boost::asio::awaitable<T> lookup_with_refresh(RuntimeDefaults& cfg, Credentials& credentials, std::function<T()> call) {
  std::optional<std::string> first_rejection;
  std::exception_ptr last_rejection;
  int calls = 0;
  std::function<boost::asio::awaitable<T>()> op = [&]() -> boost::asio::awaitable<T> {
    ++calls;
    try {
      co_return call();
    } catch (const oauth::InvalidTokenError& rejection) {
      if (!first_rejection) first_rejection = rejection.what();
      last_rejection = std::current_exception();
      throw;
    }
  };
  try {
    auto checked = with_refreshed_token<T>(credentials, op, RefreshFailure::passes_on, Rejection::by_login_service);
    T result = co_await std::move(checked);
    if (calls > 1) {
      // The settings follow the refreshed token.
      cfg.token = credentials.token();
      cfg.token_origin = credentials.origin();
      cfg.configured_tokens = credentials.configured_tokens();
      cfg.config_payload["user_token"] = *credentials.token();
    }
    co_return result;
  } catch (const oauth::InvalidTokenError&) {
    // The refresh's own failures pass on as they are.
    if (std::current_exception() != last_rejection) throw;
  }
  throw CliInvocationError(std::string(CATEGORY_AUTH), kInvalidTokenSummary, kInvalidTokenHint,
                           bounded_text(*first_rejection));
}

// Reads at most `limit` bytes of a regular file; absent when it is missing or not one.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  while (text.size() < limit) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

Json RuntimeDefaults::to_json(bool mask_secrets) const {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json payload = config_payload;
  if (mask_secrets && payload.is_object() && payload.contains("user_token")) payload["user_token"] = "***";
  Json out = Json::object();
  out["url"] = url;
  out["token"] = (mask_secrets && token) ? Json("***") : opt(token);
  out["file_api_url"] = file_api_url;
  out["user_id"] = opt(user_id);
  out["language"] = opt(language);
  out["thread_id"] = opt(thread_id);
  out["explicit_thread_id"] = explicit_thread_id;
  out["scenario"] = scenario;
  out["config_payload"] = payload;
  out["openclaw_mode"] = openclaw_mode;
  out["wheel_server_url"] = wheel_server_url;
  out["oauth_base_url"] = oauth_base_url;
  out["oauth_client_id"] = oauth_client_id;
  return out;
}

std::string enter_code_markup(const std::string& user_code) {
  return "Then enter the code: " + console::escape_markup(console::sanitize_text(bounded_text(user_code)));
}

std::filesystem::path dotenv_path() {
  return std::filesystem::path(home::folder()) / own_files::FOLDER / own_files::DOTENV;
}

void load_dotenv(const std::filesystem::path& path) {
  std::optional<std::string> text = read_regular_file(path, MAX_DOTENV_BYTES);
  if (!text) return;
  // Editors on some systems save UTF-8 with a byte order mark: it is not part of the first name.
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text->starts_with(BOM)) text->erase(0, BOM.size());
  std::vector<std::pair<std::string, std::string>> vars;
  std::istringstream in(std::move(*text));
  std::string line;
  while (std::getline(in, line)) {
    std::string entry = trim(line);
    if (entry.empty() || entry.front() == '#') continue;
    if (entry.starts_with("export ")) entry = trim(std::string_view(entry).substr(7));
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(std::string_view(entry).substr(0, eq));
    // A NUL byte would cut the name short and set some other variable.
    if (name.empty() || name.find_first_of(std::string_view(" \t\"'\0", 5)) != std::string::npos) continue;
    vars.emplace_back(std::move(name), dotenv_value(std::string_view(entry).substr(eq + 1)));
  }
  add_env_defaults(vars);
}

Credentials credentials_for(const RuntimeDefaults& cfg, oauth::LoginService& login) {
  Credentials credentials(login, cfg.oauth_base_url, cfg.oauth_client_id);
  credentials.set(cfg.token, cfg.token_origin, cfg.configured_tokens, cfg.configured_tokens_saved);
  credentials.hide_passwords_of({cfg.url, cfg.file_api_url});
  // Every query carries it; the agent may repeat it.
  if (cfg.config_payload.is_object())
    if (auto it = cfg.config_payload.find("user_token"); it != cfg.config_payload.end() && it->is_string())
      credentials.hide(it->get<std::string>());
  return credentials;
}

boost::asio::awaitable<LoadedSettings> load_runtime_defaults(const ParsedArgs& args, oauth::LoginService& login,
                                                            const LoadOptions& options) {
  load_dotenv(dotenv_path());

  RuntimeDefaults cfg;
  cfg.oauth_base_url = login.resolve_oauth_base_url();
  cfg.oauth_client_id = login.resolve_oauth_client_id();
  std::optional<Json> config_payload = parse_config_payload(args.config);

  ChosenSettings chosen = choose_settings(args, login);
  cfg.url = std::move(*chosen[URL].value);
  cfg.token = std::move(chosen[TOKEN].value);
  if (cfg.token)
    cfg.token_origin = chosen[TOKEN].source == SettingSource::option ? TokenOrigin::Option : TokenOrigin::Environment;
  cfg.file_api_url = std::move(*chosen[FILE_API_URL].value);
  cfg.user_id = std::move(chosen[USER_ID].value);
  cfg.language = std::move(chosen[LANGUAGE].value);
  cfg.scenario = std::move(*chosen[SCENARIO].value);
  cfg.wheel_server_url = std::move(*chosen[WHEEL_SERVER_URL].value);
  while (!cfg.wheel_server_url.empty() && cfg.wheel_server_url.back() == '/') cfg.wheel_server_url.pop_back();

  // A token configured for this run comes before the machine's saved login, yet a token
  // object takes the saved login's place only where there is none that is valid or can be
  // renewed (an expired one is renewed for that): a launcher passing the same object each run
  // must neither switch the machine's account nor bring back a spent token.
  if (!given(cfg.token)) {
    std::optional<std::optional<std::string>> saved;
    const auto saved_login = [&]() -> const std::optional<std::string>& {
      if (!saved) saved = login.get_valid_token(cfg.oauth_base_url, cfg.oauth_client_id);
      return *saved;
    };
    if (auto configured = resolve_configured_token(config_payload, login, cfg.oauth_base_url, cfg.oauth_client_id,
                                                   [&] { return !given(saved_login()); });
        configured && !configured->access_token.empty()) {
      cfg.token = configured->access_token;
      cfg.token_origin = TokenOrigin::ConfiguredToken;
      cfg.configured_tokens = configured->tokens;
      cfg.configured_tokens_saved = configured->saved;
    } else if (given(saved_login())) {
      cfg.token = saved_login();
      cfg.token_origin = TokenOrigin::SavedLogin;
    }
  }

  // The browser login waits for a person: it is held back only when nobody can answer it
  // (standard input not a terminal, --non-interactive, a hosted run). A one-shot query
  // typed at a terminal may log in.
  const Json payload_so_far = config_payload ? *config_payload : Json();
  if (!given(cfg.token) && !cfg.user_id && options.caps.stdin_tty && !args.non_interactive &&
      !config_indicates_openclaw_feishu(payload_so_far)) {
    if (!options.login_console) throw std::logic_error("the browser login needs a console for its notices");
    const std::shared_ptr<console::Console>& login_console = options.login_console;
    auto on_authorize_url = [&login_console](const std::string& url, const std::string& user_code) {
      login_console->print("[bold]No saved credentials — opening browser for login…[/bold]");
      login_console->print("If the browser did not open, copy this URL:\n" + link_markup(url));
      if (!user_code.empty()) login_console->print(enter_code_markup(user_code));
    };
    oauth::LoginResult result = login.run_login_flow(cfg.oauth_base_url, cfg.oauth_client_id, on_authorize_url);
    cfg.token = result.tokens.access_token;
    cfg.token_origin = TokenOrigin::BrowserLogin;
    login_console->print("[green]Login successful![/green]");
  }

  cfg.config_payload = config_payload ? std::move(*config_payload) : Json::object();

  Credentials credentials = credentials_for(cfg, login);
  if (given(cfg.token)) {
    auto identity = lookup_with_refresh<std::optional<std::string>>(cfg, credentials, [&] {
      return login.fetch_user_id_from_token(cfg.oauth_base_url, *credentials.token());
    });
    std::optional<std::string> token_user_id = clean_optional_str(co_await std::move(identity));
    if (token_user_id) {
      if (cfg.user_id && *cfg.user_id != *token_user_id) {
        throw CliInvocationError(std::string(CATEGORY_AUTH), "Provided user_id does not match the token.",
                                 "Token identifies user '" + bounded_text(*token_user_id, 200) +
                                     "'. Remove --user-id or pass the correct value.");
      }
      cfg.user_id = token_user_id;
    }
    cfg.config_payload["user_token"] = *cfg.token;
  }

  if (cfg.user_id) {
    auto lookup = lookup_with_refresh<Json>(cfg, credentials, [&] {
      return login.fetch_harbrook_account(cfg.oauth_base_url, *cfg.user_id, credentials.token());
    });
    Json account = co_await std::move(lookup);
    if (!is_falsy(account)) cfg.config_payload["harbrook_account"] = account;
  }

  cfg.thread_id = clean_optional_str(args.thread_id);
  cfg.explicit_thread_id = cfg.thread_id.has_value();
  if (!cfg.thread_id && (cfg.user_id || given(cfg.token))) cfg.thread_id = random_id::uuid();

  cfg.config_payload = inject_default_thread_source(std::move(cfg.config_payload));
  cfg.openclaw_mode = config_indicates_openclaw_feishu(cfg.config_payload);
  co_return LoadedSettings{std::move(cfg), std::move(credentials)};
}

}  // namespace vornik::pilotdeck
