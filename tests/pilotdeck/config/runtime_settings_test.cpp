/*
 * Tests for load_runtime_defaults, which builds the run's settings from command-line options, the
 * process environment, the home folder's .vornik/.env file and defaults, then picks a token and
 * checks it against a mocked login service. Each test fills the fixture's ParsedArgs, LoadOptions,
 * scoped environment and fake login service, then runs the load coroutine to completion through
 * load_settings. Failures reach the test as exceptions, mostly CliInvocationError, which
 * load_error captures. The fake's ON_CALL defaults answer calls a test does not care about, while
 * EXPECT_CALL fixes the exact number and order of token lookups and refreshes.
 */
#include <algorithm>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <regex>

#include <boost/asio/io_context.hpp>

#include "config/errors.hpp"
#include "config/runtime_settings.hpp"
#include "platform/env.hpp"
#include "coroutine_runner.hpp"
#include "test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

// The load on a loop of its own, to its end.
LoadedSettings load_settings(const ParsedArgs& args, oauth::LoginService& login, const LoadOptions& options) {
  // A fresh io_context per call means no pending work or handler carries over from one load to the
  // next.
  boost::asio::io_context io;
  // Filled only when the coroutine finishes normally; if the load throws, the exception leaves
  // run_to_end before the dereference below.
  std::optional<LoadedSettings> loaded;
  auto load = [&]() -> boost::asio::awaitable<void> {
    // The operation is created first and awaited next, so its result can be moved straight into
    // the optional.
    auto op = load_runtime_defaults(args, login, options);
    loaded.emplace(co_await std::move(op));
  };
  vornik::test_support::run_to_end(io, load());
  // Only the settings and credentials move out; the io_context and its coroutine frame are
  // destroyed on return.
  return std::move(*loaded);
}

// Shared setup: every test starts with a fake login service in its default state, a
// non-interactive caller and a console whose output is captured.
class RuntimeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    login.with_defaults();
    options.caps = testing::caps(false, false, true, false);  // a child process by default
    // The console writes into console_out instead of a terminal, with colour off, so tests can
    // compare the login messages character for character.
    options.login_console = std::make_shared<console::Console>(
        console::ConsoleOptions{.force_terminal = false, .no_color = true},
        [this](std::string_view s) { console_out += s; });
  }

  // The folder is created first because ofstream does not create missing directories; each call
  // replaces the whole file.
  void write_dotenv(const std::string& text) {
    std::filesystem::create_directories(env.home() / ".vornik");
    std::ofstream(env.home() / ".vornik" / ".env") << text;
  }

  // Drops the credentials part of the result; tests that need it call load_settings directly.
  RuntimeDefaults load() { return load_settings(args, login, options).settings; }

  // Returns the first CliInvocationError the load throws; any other exception still escapes and
  // fails the test.
  CliInvocationError load_error() {
    try {
      load();
    } catch (const CliInvocationError& e) {
      return e;
    }
    // A load that succeeds is a test failure, but a value is still returned so the test can go on
    // to its other checks.
    ADD_FAILURE() << "no CliInvocationError";
    return CliInvocationError("", "", "");
  }

  // Gives the home folder from which the loader reads .env and lets tests set and unset variables.
  testing::ScopedEnvironment env;
  NiceMock<testing::FakeLoginService> login;
  ParsedArgs args;
  LoadOptions options;
  std::string console_out;
};

// Checks the JSON form of the settings: its key order, and that secrets are masked there while the
// struct keeps them in full.
TEST_F(RuntimeSettingsTest, KeysInOrderAndDefaults) {
  args.token = "tok";
  EXPECT_CALL(login, fetch_user_id_from_token("https://auth.test", "tok")).WillOnce(Return("alice"));
  RuntimeDefaults cfg = load();
  Json j = cfg.to_json();
  std::vector<std::string> keys;
  // The comparison below depends on to_json producing keys in a fixed order, which items() then
  // reports.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "token", "file_api_url", "user_id", "language", "thread_id",
                                            "explicit_thread_id", "scenario", "config_payload", "openclaw_mode",
                                            "wheel_server_url", "oauth_base_url", "oauth_client_id"}));
  // The token and the token copied into the payload are both shown as "***", while cfg.token still
  // holds "tok".
  EXPECT_EQ(j["token"], "***");
  EXPECT_EQ(j["config_payload"]["user_token"], "***");
  EXPECT_EQ(cfg.token, "tok");
  EXPECT_EQ(cfg.token_origin, TokenOrigin::Option);
  EXPECT_EQ(cfg.user_id, "alice");
  EXPECT_FALSE(cfg.explicit_thread_id);
  ASSERT_TRUE(cfg.thread_id);
  // A generated thread id in the version-4 UUID layout: lower-case hex, the third group starting
  // with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*cfg.thread_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(cfg.scenario, "general");
  EXPECT_EQ(cfg.config_payload, (Json{{"user_token", "tok"}, {"source", "vornik-cli"}}));
  EXPECT_EQ(cfg.wheel_server_url, "http://127.0.0.1:11113");
  EXPECT_EQ(cfg.oauth_base_url, "https://auth.test");
  EXPECT_EQ(cfg.oauth_client_id, "vornik-cli");
  EXPECT_FALSE(cfg.openclaw_mode);
  // A token given as an option needs no login, so nothing is printed.
  EXPECT_EQ(console_out, "");
}

// Each source of a setting in order: option, environment (set or from ~/.vornik/.env), default.
TEST_F(RuntimeSettingsTest, OptionEnvironmentDotenvOrder) {
  // With no option, variable or .env, the URLs fall back to what the login service reports as its
  // defaults.
  ON_CALL(login, env_default("ws_url")).WillByDefault(Return("ws://default"));
  ON_CALL(login, env_default("file_api_url")).WillByDefault(Return("http://files-default"));
  RuntimeDefaults defaults = load();
  EXPECT_EQ(defaults.url, "ws://default");
  EXPECT_EQ(defaults.file_api_url, "http://files-default");
  EXPECT_FALSE(defaults.token);
  // No token and no user id, so no thread id is generated; the .env case below gains one once a
  // user id is known.
  EXPECT_FALSE(defaults.thread_id);

  // Exercises the .env parser: a comment line, an export prefix, double and single quotes, a
  // trailing "# note" comment, and trailing slashes that are stripped from the wheel server URL.
  write_dotenv(
      "# settings\nPILOTDECK_URL=ws://dotenv\nexport PILOTDECK_LANGUAGE=\"ja\"\nPILOTDECK_SCENARIO=research # note\n"
      "PILOTDECK_USER_ID='bob'\nPILOTDECK_WHEEL_SERVER_URL=http://wheels//\n");
  // These set variables shadow the PILOTDECK_URL line in .env; their surrounding spaces show which
  // settings are trimmed.
  env.set("PILOTDECK_URL", "  ws://env  ");
  env.set("PILOTDECK_FILE_API_URL", "  http://files  ");
  RuntimeDefaults from_env = load();
  EXPECT_EQ(from_env.url, "ws://env");                  // a set variable wins over .env
  EXPECT_EQ(from_env.file_api_url, "  http://files  ");  // not trimmed
  EXPECT_EQ(from_env.language, "ja");
  EXPECT_EQ(from_env.scenario, "research");
  EXPECT_EQ(from_env.user_id, "bob");
  EXPECT_EQ(from_env.wheel_server_url, "http://wheels");
  ASSERT_TRUE(from_env.thread_id);  // a user id is known

  args.url = "ws://option";
  args.language = "en";
  // A blank option counts as absent for a trimmed setting, so the scenario falls back to
  // "research" from .env.
  args.scenario = " ";
  // The spaces are trimmed, and an option-given thread id is marked explicit.
  args.thread_id = " th-1 ";
  args.wheel_server_url = "http://w/";
  RuntimeDefaults from_options = load();
  EXPECT_EQ(from_options.url, "ws://option");
  EXPECT_EQ(from_options.language, "en");
  EXPECT_EQ(from_options.scenario, "research");
  EXPECT_EQ(from_options.thread_id, "th-1");
  EXPECT_TRUE(from_options.explicit_thread_id);
  EXPECT_EQ(from_options.wheel_server_url, "http://w");
}

// Every setting read from an option, else a variable, else a default: an empty value gives way
// wherever it comes from, a blank one too where the setting is trimmed; the addresses of the
// file service and the wheel server are used as written.
TEST_F(RuntimeSettingsTest, EmptyAndBlankValuesGiveWayAsEachSettingSays) {
  ON_CALL(login, env_default("ws_url")).WillByDefault(Return("ws://default"));
  ON_CALL(login, env_default("file_api_url")).WillByDefault(Return("http://files-default"));
  using Value = std::optional<std::string>;
  // One row per setting: the ParsedArgs member behind its option, its variable name, whether its
  // value is trimmed, the value expected when both are empty, and how to read the result.
  struct Setting {
    std::optional<std::string> ParsedArgs::*option;
    const char* variable;
    bool trimmed;
    Value fallback;
    Value (*read)(const RuntimeDefaults&);
  };
  const Setting settings[] = {
      {&ParsedArgs::url, "PILOTDECK_URL", true, "ws://default", [](const RuntimeDefaults& c) -> Value { return c.url; }},
      {&ParsedArgs::token, "VORNIK_AUTH_TOKEN", true, std::nullopt, [](const RuntimeDefaults& c) { return c.token; }},
      {&ParsedArgs::file_api_url, "PILOTDECK_FILE_API_URL", false, "http://files-default",
       [](const RuntimeDefaults& c) -> Value { return c.file_api_url; }},
      {&ParsedArgs::user_id, "PILOTDECK_USER_ID", true, std::nullopt, [](const RuntimeDefaults& c) { return c.user_id; }},
      {&ParsedArgs::language, "PILOTDECK_LANGUAGE", true, std::nullopt,
       [](const RuntimeDefaults& c) { return c.language; }},
      {&ParsedArgs::scenario, "PILOTDECK_SCENARIO", true, "general",
       [](const RuntimeDefaults& c) -> Value { return c.scenario; }},
      {&ParsedArgs::wheel_server_url, "PILOTDECK_WHEEL_SERVER_URL", false, "http://127.0.0.1:11113",
       [](const RuntimeDefaults& c) -> Value { return c.wheel_server_url; }},
  };
  // Each setting goes through the same four steps: both empty, an empty option, a blank option and
  // a real option.
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.variable);
    // A fresh ParsedArgs keeps the previous row's option from leaking into this one.
    args = ParsedArgs{};
    args.*s.option = "";
    env.set(s.variable, "");
    // An empty variable counts as unset, so the default wins (or nothing, for settings with no
    // default).
    EXPECT_EQ(s.read(load()), s.fallback) << "both empty";
    env.set(s.variable, " from-env ");
    EXPECT_EQ(s.read(load()), s.trimmed ? "from-env" : " from-env ") << "empty option";
    args.*s.option = "  ";
    // For an untrimmed setting the blank option "  " is kept as given; for a trimmed one it gives
    // way to the variable.
    EXPECT_EQ(s.read(load()), s.trimmed ? "from-env" : "  ") << "blank option";
    args.*s.option = " from-option ";
    EXPECT_EQ(s.read(load()), s.trimmed ? "from-option" : " from-option ") << "option";
    // Removed so the next row starts with this variable unset.
    env.unset(s.variable);
  }
}

// A byte order mark (some editors save UTF-8 with one) is not part of the first name. Of a
// name given twice the first counts, a variable already set wins, and every line is taken:
// the variables go into the environment in one step, not one setenv (a scan of the whole
// environment) each.
TEST_F(RuntimeSettingsTest, DotenvWithByteOrderMarkAndManyLines) {
  // The file starts with the UTF-8 byte order mark EF BB BF, directly before the first name.
  std::string text = "\xEF\xBB\xBFPILOTDECK_URL=ws://bom\nPILOTDECK_LANGUAGE=de\nPILOTDECK_LANGUAGE=fr\n"
                     "PILOTDECK_SCENARIO=from-file\n";
  // Two thousand extra lines check that every line is exported and that loading a large file stays
  // practical.
  constexpr int MANY = 2000;
  for (int i = 0; i < MANY; ++i) text += "VORNIK_DOTENV_TEST_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  write_dotenv(text);
  // A variable already set wins over the same name in .env.
  env.set("PILOTDECK_SCENARIO", "from-env");
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.url, "ws://bom");
  // PILOTDECK_LANGUAGE appears twice; the first value, "de", is kept.
  EXPECT_EQ(cfg.language, "de");
  EXPECT_EQ(cfg.scenario, "from-env");
  for (int i = 0; i < MANY; ++i) {
    const std::string name = "VORNIK_DOTENV_TEST_" + std::to_string(i);
    // Every .env line ends up in the process environment; each variable is removed afterwards so
    // it does not leak into later tests.
    EXPECT_EQ(env_value(name.c_str()), "v" + std::to_string(i));
    ::unsetenv(name.c_str());
  }
  // The environment stays the process's own to change.
  env.set("PILOTDECK_LANGUAGE", "it");
  // After the load, setting a variable still changes what is read, and values loaded from .env
  // stay in place.
  EXPECT_EQ(env_value("PILOTDECK_LANGUAGE"), "it");
  EXPECT_EQ(env_value("PILOTDECK_URL"), "ws://bom");
}

// A variable whose text the query carries must be UTF-8 (as the options are): another byte is
// refused at start-up naming the variable, from the environment and from .env alike.
TEST_F(RuntimeSettingsTest, VariablesThatAreNotUtf8AreRefusedNamingThem) {
  // No user id comes from a token, so only the UTF-8 check can fail the load.
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Return(std::nullopt));
  for (const char* name :
       {"VORNIK_AUTH_TOKEN", "PILOTDECK_USER_ID", "PILOTDECK_LANGUAGE", "PILOTDECK_SCENARIO", "PILOTDECK_SOURCE"}) {
    SCOPED_TRACE(name);
    // A lone 0xE9 byte at the end of the text is an incomplete UTF-8 sequence.
    env.set(name, "caf\xe9");
    CliInvocationError e = load_error();
    EXPECT_EQ(e.category(), "config");
    EXPECT_EQ(e.summary(), std::string(name) + " is not valid UTF-8 text.");
    EXPECT_EQ(e.hint(), "Set " + std::string(name) + " to UTF-8 text and retry.");
    env.unset(name);
    // 0xFF never occurs in UTF-8, so the same refusal must come from a value read from .env.
    write_dotenv(std::string(name) + "=\xff\n");
    EXPECT_EQ(load_error().summary(), std::string(name) + " is not valid UTF-8 text.");
    // An empty .env for the next name; the variable it exported is removed on the next line.
    write_dotenv("");
    env.unset(name);  // loading .env set it
  }
  // The same accented letter, correctly encoded, is accepted unchanged.
  env.set("PILOTDECK_LANGUAGE", "fran\u00e7ais");
  EXPECT_EQ(load().language, "fran\u00e7ais");
}

// A .env in the current working directory is ignored; only the one under the home folder is read.
TEST_F(RuntimeSettingsTest, DotenvOnlyFromHomeFolder) {
  const auto previous = std::filesystem::current_path();
  const auto work = env.home() / "checkout";
  std::filesystem::create_directories(work);
  std::ofstream(work / ".env") << "PILOTDECK_URL=ws://working-folder\n";
  std::filesystem::current_path(work);
  RuntimeDefaults cfg = load();
  // The working directory is restored right after the load so later tests run from the original
  // folder.
  std::filesystem::current_path(previous);
  // The URL stays empty, so the working folder's file was not read.
  EXPECT_EQ(cfg.url, "");
}

// The token sources in priority order: option, variable, the config's defaultToken, and finally
// the saved login.
TEST_F(RuntimeSettingsTest, TokenSourceOrder) {
  ON_CALL(login, get_valid_token(_, _)).WillByDefault(Return("saved"));
  // A configured token is given as a plain string in the --config JSON.
  args.config = R"({"defaultToken": "configured"})";
  env.set("VORNIK_AUTH_TOKEN", "from-env");
  args.token = "from-option";
  EXPECT_EQ(load().token, "from-option");
  args.token.reset();
  RuntimeDefaults env_cfg = load();
  EXPECT_EQ(env_cfg.token, "from-env");
  EXPECT_EQ(env_cfg.token_origin, TokenOrigin::Environment);
  env.unset("VORNIK_AUTH_TOKEN");
  RuntimeDefaults configured = load();
  // The config is only reached after the option and the variable have been removed.
  EXPECT_EQ(configured.token, "configured");  // a configured token comes before the saved login
  EXPECT_EQ(configured.token_origin, TokenOrigin::ConfiguredToken);
  args.config.reset();
  RuntimeDefaults saved = load();
  EXPECT_EQ(saved.token, "saved");
  EXPECT_EQ(saved.token_origin, TokenOrigin::SavedLogin);
}

// A token from .env counts as coming from the environment, the same as a set variable.
TEST_F(RuntimeSettingsTest, EnvironmentTokenFromDotenv) {
  write_dotenv("VORNIK_AUTH_TOKEN=dotenv-token\n");
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.token, "dotenv-token");
  EXPECT_EQ(cfg.token_origin, TokenOrigin::Environment);
}

// The .env file is read only when it is a regular file, and only its first MiB: a FIFO
// would hang start-up, a link to /dev/zero would be read without end.
TEST_F(RuntimeSettingsTest, DotenvThatIsNoRegularFileOrTooLongIsBounded) {
  // The FIFO and the /dev/zero link are both checked at the .env path, so neither one is opened
  // for reading.
  const auto dotenv = env.home() / ".vornik" / ".env";
  std::filesystem::create_directories(dotenv.parent_path());
  // mkfifo returns 0 on success; the test cannot go on without the FIFO.
  ASSERT_EQ(::mkfifo(dotenv.c_str(), 0600), 0);
  EXPECT_FALSE(load().token);  // returns at once instead of waiting for a writer
  std::filesystem::remove(dotenv);
  // Following the link leads to a character device, not a regular file, so it is skipped like the
  // FIFO.
  std::filesystem::create_symlink("/dev/zero", dotenv);
  EXPECT_FALSE(load().token);
  std::filesystem::remove(dotenv);

  // A line past the first MiB is never seen.
  std::string text = "PILOTDECK_LANGUAGE=de\n" + std::string(MAX_DOTENV_BYTES, '#') + "\nVORNIK_AUTH_TOKEN=late\n";
  // The filler alone is MAX_DOTENV_BYTES long, so the token line starts beyond the limit while the
  // first line lies within it.
  write_dotenv(text);
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.language, "de");
  EXPECT_FALSE(cfg.token);
}

// The user id option is trimmed and checked against the token's identity, and the account field in
// the config payload is kept or replaced depending on the lookup.
TEST_F(RuntimeSettingsTest, UserMismatchAndAccount) {
  args.token = "tok";
  args.user_id = " alice ";
  args.config = R"({"harbrook_account":"123","user_token":"old"})";
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Return("alice"));
  // The first lookup returns empty Json, so the configured "123" is kept; the second returns an
  // object, which replaces it.
  EXPECT_CALL(login, fetch_harbrook_account("https://auth.test", "alice", std::optional<std::string>("tok")))
      .WillOnce(Return(Json()))
      .WillOnce(Return(Json{{"id", 7}}));
  RuntimeDefaults kept = load();
  EXPECT_EQ(kept.config_payload["harbrook_account"], "123");
  // The payload's user_token is always the token in use, not the "old" value from the config.
  EXPECT_EQ(kept.config_payload["user_token"], "tok");
  EXPECT_EQ(load().config_payload["harbrook_account"], (Json{{"id", 7}}));

  // The comparison is case-sensitive: "Alice" differs from the token's "alice", so an auth error
  // is raised.
  args.user_id = "Alice";
  CliInvocationError e = load_error();
  EXPECT_EQ(e.category(), "auth");
  EXPECT_EQ(e.summary(), "Provided user_id does not match the token.");
  EXPECT_EQ(e.hint(), "Token identifies user 'alice'. Remove --user-id or pass the correct value.");
}

// Text from the login service is quoted in the report only up to a bounded length.
TEST_F(RuntimeSettingsTest, HugeUserIdIsCutInTheMismatchHint) {
  args.token = "tok";
  args.user_id = "alice";
  // Five million characters from the login service must not end up whole in the hint.
  const std::string huge(5'000'000, 'x');
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Return(huge));
  CliInvocationError e = load_error();
  EXPECT_EQ(e.summary(), "Provided user_id does not match the token.");
  EXPECT_LT(e.hint().size(), 1000u);
  // Classifying the error keeps the already-shortened hint unchanged.
  EXPECT_EQ(classify_cli_error(e).hint, e.hint());
}

// A user id with no token triggers no browser login; the account is looked up without a token.
TEST_F(RuntimeSettingsTest, UserIdWithoutTokenLooksUpAccountOnly) {
  args.user_id = "bob";
  EXPECT_CALL(login, run_login_flow(_, _, _, _)).Times(0);
  EXPECT_CALL(login, fetch_harbrook_account(_, "bob", std::optional<std::string>())).WillOnce(Return(Json()));
  RuntimeDefaults cfg = load();
  EXPECT_FALSE(cfg.token);
  // A known user id is enough to generate a thread id.
  EXPECT_TRUE(cfg.thread_id);
  // A URL is set so the contract check can fail only on the missing token.
  cfg.url = "ws://x";
  try {
    validate_runtime_contract(cfg);
    ADD_FAILURE();
  } catch (const CliInvocationError& err) {
    EXPECT_EQ(err.summary(), "Missing auth token.");
  }
}

// A saved login rejected with InvalidTokenError is refreshed once, and the fresh token replaces it
// everywhere.
TEST_F(RuntimeSettingsTest, SavedLoginTokenIsRefreshedOnce) {
  oauth::OAuthTokens saved;
  saved.access_token = "saved";
  ON_CALL(login, get_valid_token(_, _)).WillByDefault(Return("saved"));
  ON_CALL(login, load_saved_tokens()).WillByDefault(Return(saved));
  EXPECT_CALL(login, fetch_user_id_from_token(_, "saved")).WillOnce(Throw(oauth::InvalidTokenError("HTTP 401")));
  // The refresh goes to the same auth base URL and client id that the settings report.
  EXPECT_CALL(login, force_refresh_token("https://auth.test", "vornik-cli")).WillOnce(Return("fresh"));
  EXPECT_CALL(login, fetch_user_id_from_token(_, "fresh")).WillOnce(Return("alice"));
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.token, "fresh");
  EXPECT_EQ(cfg.config_payload["user_token"], "fresh");
  EXPECT_EQ(cfg.user_id, "alice");
}

// The refreshed token is rejected too; the report carries the first rejection's text, and no
// second refresh is tried.
TEST_F(RuntimeSettingsTest, RefreshThatFailsEndsWithAuthReport) {
  oauth::OAuthTokens saved;
  saved.access_token = "saved";
  ON_CALL(login, get_valid_token(_, _)).WillByDefault(Return("saved"));
  ON_CALL(login, load_saved_tokens()).WillByDefault(Return(saved));
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Throw(oauth::InvalidTokenError("HTTP 401")));
  EXPECT_CALL(login, force_refresh_token(_, _)).WillOnce(Return("fresh"));  // one refresh only
  CliInvocationError e = load_error();
  EXPECT_EQ(e.category(), "auth");
  EXPECT_EQ(e.summary(), "The provided token is invalid or expired.");
  EXPECT_EQ(e.hint(), "Token refresh failed. Run `vornik login` and complete browser authorization.");
  EXPECT_EQ(e.detail(), "HTTP 401");
}

// A token the caller gave is never swapped for the machine's saved login.
TEST_F(RuntimeSettingsTest, CallerTokenIsNeverSwappedForSavedLogin) {
  oauth::OAuthTokens saved;
  saved.access_token = "saved";
  ON_CALL(login, load_saved_tokens()).WillByDefault(Return(saved));
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Throw(oauth::InvalidTokenError("HTTP 401")));
  EXPECT_CALL(login, force_refresh_token(_, _)).Times(0);
  EXPECT_CALL(login, refresh_tokens(_, _, _)).Times(0);

  // The three caller sources in turn: option, variable and configured token; each must fail with
  // the same report.
  args.token = "caller";
  EXPECT_EQ(load_error().summary(), "The provided token is invalid or expired.");
  args.token.reset();
  env.set("VORNIK_AUTH_TOKEN", "caller");
  EXPECT_EQ(load_error().summary(), "The provided token is invalid or expired.");
  env.unset("VORNIK_AUTH_TOKEN");
  args.config = R"({"defaultToken": "caller"})";
  EXPECT_EQ(load_error().summary(), "The provided token is invalid or expired.");
}

// A caller token that is the saved login's own access token is treated as the saved login, so one
// refresh is allowed.
TEST_F(RuntimeSettingsTest, CallerTokenThatIsTheSavedLoginsOwnMayBeRefreshed) {
  oauth::OAuthTokens saved;
  saved.access_token = "same";
  ON_CALL(login, load_saved_tokens()).WillByDefault(Return(saved));
  args.token = "same";
  EXPECT_CALL(login, fetch_user_id_from_token(_, "same")).WillOnce(Throw(oauth::InvalidTokenError("401")));
  EXPECT_CALL(login, force_refresh_token(_, _)).WillOnce(Return("fresh"));
  EXPECT_CALL(login, fetch_user_id_from_token(_, "fresh")).WillOnce(Return("u"));
  EXPECT_EQ(load().token, "fresh");
}

// A configured token object with its own refresh token is renewed through refresh_tokens with that
// refresh token, not through the saved login's force refresh.
TEST_F(RuntimeSettingsTest, ConfiguredTokenObjectRefreshesWithItsOwnRefreshToken) {
  args.config = R"({"defaultToken": {"accessToken": "cfg-a", "refreshToken": "cfg-r"}})";
  // The object is reported as still valid, so it is saved before it is tried.
  ON_CALL(login, token_is_still_valid(_)).WillByDefault(Return(true));
  // The valid object becomes the saved login, and so does its renewal.
  std::vector<std::string> saved;
  // Two saves: first the configured object, then its renewal.
  EXPECT_CALL(login, save_tokens(_)).Times(2).WillRepeatedly([&saved](const oauth::OAuthTokens& t) {
    saved.push_back(t.access_token + "/" + t.refresh_token);
  });
  EXPECT_CALL(login, force_refresh_token(_, _)).Times(0);
  oauth::OAuthTokens fresh;
  fresh.access_token = "cfg-b";
  EXPECT_CALL(login, refresh_tokens("https://auth.test", "vornik-cli", "cfg-r")).WillOnce(Return(fresh));
  EXPECT_CALL(login, fetch_user_id_from_token(_, "cfg-a")).WillOnce(Throw(oauth::InvalidTokenError("401")));
  EXPECT_CALL(login, fetch_user_id_from_token(_, "cfg-b")).WillOnce(Return("u"));
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.token, "cfg-b");
  EXPECT_EQ(cfg.token_origin, TokenOrigin::ConfiguredToken);
  ASSERT_TRUE(cfg.configured_tokens);
  // The renewal carries no refresh token of its own, so the configured "cfg-r" is kept, as the
  // second saved entry "cfg-b/cfg-r" shows.
  EXPECT_EQ(cfg.configured_tokens->refresh_token, "cfg-r");
  EXPECT_EQ(saved, (std::vector<std::string>{"cfg-a/cfg-r", "cfg-b/cfg-r"}));
}

// A configured token object serves the run either way, but takes the saved login's place (and
// so do its renewals) only when the login service gave no saved login at start-up: none for
// this service and client, or one that is expired and could not be renewed. (The saved login
// itself, on disk, in tests/e2e/fault_login_test.cpp.)
TEST_F(RuntimeSettingsTest, ConfiguredTokenObjectReplacesOnlyASavedLoginThatIsGone) {
  // Each case gives what get_valid_token returns and whether the configured object should take the
  // saved login's place.
  struct Case {
    const char* name;
    std::optional<std::string> saved;  // what get_valid_token gives
    bool configured_saved;
  };
  const std::vector<Case> cases = {
      {"valid or renewed saved login", "alice-a", false},
      {"saved login missing, of another service or not renewable", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case, so call counts and saved writes do not carry across cases.
    NiceMock<testing::FakeLoginService> service;
    service.with_defaults();
    args.config = R"({"defaultToken": {"accessToken": "bob-a", "refreshToken": "bob-r"}})";
    std::vector<std::string> written;
    ON_CALL(service, get_valid_token(_, _)).WillByDefault(Return(c.saved));
    ON_CALL(service, token_is_still_valid(_)).WillByDefault(Return(true));
    ON_CALL(service, save_tokens(_)).WillByDefault([&written](const oauth::OAuthTokens& t) {
      written.push_back(t.access_token);
    });
    oauth::OAuthTokens renewed{"bob-b", "bob-r2", 3600, 0, "https://auth.test", "vornik-cli"};
    EXPECT_CALL(service, refresh_tokens(_, _, "bob-r")).WillOnce(Return(renewed));
    EXPECT_CALL(service, force_refresh_token(_, _)).Times(0);
    EXPECT_CALL(service, fetch_user_id_from_token(_, "bob-a")).WillOnce(Throw(oauth::InvalidTokenError("401")));
    EXPECT_CALL(service, fetch_user_id_from_token(_, "bob-b")).WillOnce(Return("bob"));

    RuntimeDefaults cfg = load_settings(args, service, options).settings;

    EXPECT_EQ(cfg.token, "bob-b");
    EXPECT_EQ(cfg.token_origin, TokenOrigin::ConfiguredToken);
    // The object is saved only when get_valid_token returned nothing.
    EXPECT_EQ(cfg.configured_tokens_saved, c.configured_saved);
    const std::vector<std::string> expected_writes =
        c.configured_saved ? std::vector<std::string>{"bob-a", "bob-b"} : std::vector<std::string>{};
    EXPECT_EQ(written, expected_writes);
  }

  // A token that can never become the saved login leaves the saved login alone (no renewal).
  for (const char* config : {R"({"defaultToken": "plain"})", R"({"defaultToken": {"accessToken": "no-refresh"}})"}) {
    SCOPED_TRACE(config);
    NiceMock<testing::FakeLoginService> service;
    service.with_defaults();
    ON_CALL(service, token_is_still_valid(_)).WillByDefault(Return(true));
    // For a plain string or an object without a refresh token, the saved login is not even asked
    // for.
    EXPECT_CALL(service, get_valid_token(_, _)).Times(0);
    EXPECT_CALL(service, save_tokens(_)).Times(0);
    args.config = config;
    EXPECT_EQ(load_settings(args, service, options).settings.token_origin, TokenOrigin::ConfiguredToken);
  }
}

// A rejection from the account lookup, not only from the user id lookup, also triggers the single
// refresh and a retry with the fresh token.
TEST_F(RuntimeSettingsTest, AccountLookupRejectionRefreshesOnce) {
  oauth::OAuthTokens saved;
  saved.access_token = "saved";
  ON_CALL(login, get_valid_token(_, _)).WillByDefault(Return("saved"));
  ON_CALL(login, load_saved_tokens()).WillByDefault(Return(saved));
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Return("u"));
  EXPECT_CALL(login, fetch_harbrook_account(_, "u", std::optional<std::string>("saved")))
      .WillOnce(Throw(oauth::InvalidTokenError("403")));
  EXPECT_CALL(login, force_refresh_token(_, _)).WillOnce(Return("fresh"));
  // The retry uses the fresh token, and its result fills the payload.
  EXPECT_CALL(login, fetch_harbrook_account(_, "u", std::optional<std::string>("fresh"))).WillOnce(Return("acct"));
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.token, "fresh");
  EXPECT_EQ(cfg.config_payload["user_token"], "fresh");
  EXPECT_EQ(cfg.config_payload["harbrook_account"], "acct");
}

// The identity check at start-up under the refresh rule: the login service says "rejected" by
// the error's type, never by its text; one refresh, one more try; a token still rejected is
// reported with the first rejection's text; the refresh's own failures pass on as they are.
TEST_F(RuntimeSettingsTest, StartUpLookupTakesOneRefreshOnlyForARejectedToken) {
  // A rejection becomes a CliInvocationError report; any other failure reaches the caller as the
  // exception the fake threw.
  enum Outcome { reported_as_rejected, passed_on };
  // Each case sets up the fake, states how many force refreshes must happen, and gives the
  // expected outcome and text.
  struct Case {
    const char* name;
    std::function<void(testing::FakeLoginService&)> service;
    int refreshes;
    Outcome outcome;
    std::string text;  // the report's detail, or the text of the failure passed on
  };
  // A rejection is signalled only by the InvalidTokenError type.
  const auto rejects = [](const char* text) { return Throw(oauth::InvalidTokenError(text)); };
  const Case cases[] = {
      {"rejected twice: the first text is reported",
       [&](testing::FakeLoginService& s) {
         // Both tries are rejected; the detail must be the first text, "HTTP 401 first".
         EXPECT_CALL(s, fetch_user_id_from_token(_, "saved")).WillOnce(rejects("HTTP 401 first"));
         ON_CALL(s, force_refresh_token(_, _)).WillByDefault(Return("fresh"));
         EXPECT_CALL(s, fetch_user_id_from_token(_, "fresh")).WillOnce(rejects("HTTP 403 second"));
       },
       1, reported_as_rejected, "HTTP 401 first"},
      {"no new token",
       [&](testing::FakeLoginService& s) {
         // force_refresh_token keeps the fake's default answer here, which this case treats as no
         // new token; the first rejection is reported after one refresh attempt.
         EXPECT_CALL(s, fetch_user_id_from_token(_, "saved")).WillOnce(rejects("HTTP 401"));
       },
       1, reported_as_rejected, "HTTP 401"},
      {"a failure that only reads like a rejection",
       [&](testing::FakeLoginService& s) {
         // The text mentions invalid_token, but the type is LoginError, so there is no refresh and
         // the error passes on unchanged.
         EXPECT_CALL(s, fetch_user_id_from_token(_, "saved"))
             .WillOnce(Throw(oauth::LoginError("user lookup failed: HTTP 400 (invalid_token)")));
       },
       0, passed_on, "user lookup failed: HTTP 400 (invalid_token)"},
      {"the refresh fails",
       [&](testing::FakeLoginService& s) {
         EXPECT_CALL(s, fetch_user_id_from_token(_, "saved")).WillOnce(rejects("HTTP 401"));
         // A LoginServiceError from the refresh itself passes on as it is.
         ON_CALL(s, force_refresh_token(_, _)).WillByDefault(Throw(oauth::LoginServiceError("refresh: HTTP 502")));
       },
       1, passed_on, "refresh: HTTP 502"},
      {"the refresh itself is rejected",
       [&](testing::FakeLoginService& s) {
         EXPECT_CALL(s, fetch_user_id_from_token(_, "saved")).WillOnce(rejects("HTTP 401"));
         // Even a rejection thrown by the refresh is passed on as it is, not turned into the
         // invalid-token report.
         ON_CALL(s, force_refresh_token(_, _)).WillByDefault(rejects("refresh: HTTP 401 (token rejected)"));
       },
       1, passed_on, "refresh: HTTP 401 (token rejected)"},
      {"the second try fails otherwise",
       [&](testing::FakeLoginService& s) {
         EXPECT_CALL(s, fetch_user_id_from_token(_, "saved")).WillOnce(rejects("HTTP 401"));
         ON_CALL(s, force_refresh_token(_, _)).WillByDefault(Return("fresh"));
         // The retry fails with something other than a rejection, so that error passes on.
         EXPECT_CALL(s, fetch_user_id_from_token(_, "fresh")).WillOnce(Throw(oauth::LoginServiceError("down")));
       },
       1, passed_on, "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<testing::FakeLoginService> service;
    service.with_defaults();
    oauth::OAuthTokens saved;
    saved.access_token = "saved";
    ON_CALL(service, get_valid_token(_, _)).WillByDefault(Return("saved"));
    ON_CALL(service, load_saved_tokens()).WillByDefault(Return(saved));
    c.service(service);
    // The count is set after the case's setup, and the ON_CALL action above still supplies what
    // each refresh returns.
    EXPECT_CALL(service, force_refresh_token(_, _)).Times(c.refreshes);
    try {
      load_settings(args, service, options);
      ADD_FAILURE() << "the load went through";
    } catch (const CliInvocationError& e) {
      EXPECT_EQ(c.outcome, reported_as_rejected) << e.summary();
      EXPECT_EQ(e.summary(), "The provided token is invalid or expired.");
      EXPECT_EQ(e.detail(), c.text);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.outcome, passed_on);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// The load hands on the owner of the token it refreshed: the connection gets that one, not a
// second one built from the settings, and the token it replaced stays a secret.
TEST_F(RuntimeSettingsTest, LoadHandsOnTheCredentialsItRefreshed) {
  // Captured by reference so that load_saved_tokens reflects the refresh below.
  oauth::OAuthTokens saved_login;
  saved_login.access_token = "saved";
  ON_CALL(login, get_valid_token(_, _)).WillByDefault(Return("saved"));
  // Returns the current saved login on each call, so a call after the refresh sees "fresh".
  ON_CALL(login, load_saved_tokens()).WillByDefault([&] { return saved_login; });
  EXPECT_CALL(login, fetch_user_id_from_token(_, "saved")).WillOnce(Throw(oauth::InvalidTokenError("HTTP 401")));
  // The refresh rewrites the stored login as a real refresh would, then returns the new token.
  EXPECT_CALL(login, force_refresh_token(_, _)).WillOnce([&] {
    saved_login.access_token = "fresh";
    return std::optional<std::string>("fresh");
  });
  EXPECT_CALL(login, fetch_user_id_from_token(_, "fresh")).WillOnce(Return("alice"));
  LoadedSettings loaded = load_settings(args, login, options);
  EXPECT_EQ(loaded.settings.token, "fresh");
  // The credentials handed on hold the refreshed token and keep the saved-login origin.
  EXPECT_EQ(loaded.credentials.token(), "fresh");
  EXPECT_EQ(loaded.credentials.origin(), TokenOrigin::SavedLogin);
  const std::vector<std::string> secrets = loaded.credentials.secrets();
  // Both the replaced and the fresh token must be listed as secrets, so neither can show up in
  // output.
  for (const char* token : {"saved", "fresh"}) EXPECT_NE(std::find(secrets.begin(), secrets.end(), token), secrets.end());
}

// A LoginError that is not a rejection leaves the load with its own type, not as a
// CliInvocationError.
TEST_F(RuntimeSettingsTest, OtherLoginFailuresPassOn) {
  args.token = "tok";
  ON_CALL(login, fetch_user_id_from_token(_, _)).WillByDefault(Throw(oauth::LoginError("service down")));
  EXPECT_THROW(load(), oauth::LoginError);
}

// With these caps a browser login can run, and its messages go to the captured console.
TEST_F(RuntimeSettingsTest, BrowserLoginWhenSomeoneCanAnswerIt) {
  oauth::LoginResult result;
  result.tokens.access_token = "browser";
  options.caps = testing::caps(true, true, true, true);
  EXPECT_CALL(login, run_login_flow("https://auth.test", "vornik-cli", _, _))
      .WillOnce([&](const std::string&, const std::string&, const oauth::LoginService::AuthorizeUrlCallback& cb,
                    const oauth::LoginService::PollResponseCallback& poll) {
        // No poll callback is passed to this login flow.
        EXPECT_FALSE(poll);
        // The code is already part of the URL, so no separate code line is expected.
        cb("https://auth.test/device?code=[AB]", "");
        return result;
      })
      .WillOnce([&](const std::string&, const std::string&, const oauth::LoginService::AuthorizeUrlCallback& cb,
                    const oauth::LoginService::PollResponseCallback&) {
        // A bare address: the code to type there follows it, shown as the service's other text.
        cb("https://auth.test/device", "WX\x1b[2JYZ-[b]\a1");
        return result;
      });
  // Repeated because the test loads twice, once per login flow.
  EXPECT_CALL(login, fetch_user_id_from_token(_, "browser")).WillRepeatedly(Return("u"));
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.token, "browser");
  EXPECT_EQ(cfg.token_origin, TokenOrigin::BrowserLogin);
  EXPECT_EQ(console_out,
            "No saved credentials — opening browser for login…\n"
            "If the browser did not open, copy this URL:\nhttps://auth.test/device?code=[AB]\n"
            "Login successful!\n");
  // A one-shot query typed at a terminal has someone to answer the login too.
  args.query = "one shot";
  // Cleared so the second load's messages are compared on their own.
  console_out.clear();
  EXPECT_EQ(load().token, "browser");
  EXPECT_EQ(console_out,
            "No saved credentials — opening browser for login…\n"
            "If the browser did not open, copy this URL:\nhttps://auth.test/device\n"
            "Then enter the code: WX[2JYZ-[b]1\n"
            "Login successful!\n");
}

// Three situations with nobody to answer a browser login: the non-interactive flag, the channel
// set in the config, and a one-shot query whose input is not a terminal.
TEST_F(RuntimeSettingsTest, NoBrowserLoginWhenNobodyCanAnswerIt) {
  EXPECT_CALL(login, run_login_flow(_, _, _, _)).Times(0);
  options.caps = testing::caps(true, true, true, true);
  args.non_interactive = true;
  EXPECT_FALSE(load().token);
  args.non_interactive = false;
  args.config = R"({"channel":"feishu"})";
  EXPECT_FALSE(load().token);
  args.config.reset();
  options.caps = testing::caps(false, false, true, false);
  args.query = "one shot";
  RuntimeDefaults piped = load();  // standard input is not a terminal
  EXPECT_FALSE(piped.token);
  // A URL is set so the contract check fails only on the missing identity.
  piped.url = "ws://x";
  try {
    validate_runtime_contract(piped);
    ADD_FAILURE();
  } catch (const CliInvocationError& e) {
    EXPECT_EQ(e.summary(), "Missing user identity.");
  }
}

// PILOTDECK_SOURCE set to "openclaw" becomes the payload's source and turns on openclaw_mode.
TEST_F(RuntimeSettingsTest, HostedPayloadAndBadConfig) {
  args.token = "t";
  env.set("PILOTDECK_SOURCE", "openclaw");
  RuntimeDefaults cfg = load();
  EXPECT_EQ(cfg.config_payload["source"], "openclaw");
  EXPECT_TRUE(cfg.openclaw_mode);

  // "[1]" is valid JSON but not an object, so it is refused as invalid --config JSON before any
  // saved token is requested.
  args.config = "[1]";
  EXPECT_CALL(login, get_valid_token(_, _)).Times(0);
  EXPECT_EQ(load_error().summary(), "Invalid --config JSON.");
}

}  // namespace
}  // namespace vornik::pilotdeck
