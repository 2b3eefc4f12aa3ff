// Shared fixtures of the run-configuration tests: a scrubbed environment with its own
// HOME, terminal capabilities and a login-service double.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/terminal_caps.hpp"
#include "temp_dir.hpp"
#include "oauth/oauth.hpp"

namespace vornik::pilotdeck::testing {

// Unsets every variable the settings read, points HOME at a fresh folder, and puts
// everything back afterwards.
class ScopedEnvironment {
 public:
  // The FEISHU_ and LARK_ names are collected in full before any of them is unset, so the walk
  // over environ ends before the environment is changed. This also catches prefixed names that
  // kNames does not list.
  ScopedEnvironment() {
    for (const char* name : kNames) unset(name);
    std::vector<std::string> prefixed;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string item(*e);
      // The name is the text before the first '=', so "LARK_APP_ID=x" gives "LARK_APP_ID". An
      // entry with no '=' makes find return npos, and the whole entry is taken as the name.
      std::string name = item.substr(0, item.find('='));
      if (name.starts_with("FEISHU_") || name.starts_with("LARK_")) prefixed.push_back(name);
    }
    for (const auto& name : prefixed) unset(name);
  }
  // set and unset both go through home_.env(), which is the same object the constructor's unsets
  // used.
  const std::filesystem::path& home() const { return home_.home(); }
  void set(const std::string& name, const std::string& value) { home_.env().set(name, value); }
  void unset(const std::string& name) { home_.env().unset(name); }

 private:
  // These names are unset one by one, whether or not they are present.
  static constexpr const char* kNames[] = {
      "PILOTDECK_URL", "VORNIK_AUTH_TOKEN", "PILOTDECK_FILE_API_URL", "PILOTDECK_USER_ID", "PILOTDECK_LANGUAGE",
      "PILOTDECK_SCENARIO", "PILOTDECK_WHEEL_SERVER_URL", "PILOTDECK_SOURCE", "PILOTDECK_HIDE_SESSION_DETAILS",
      "VORNIK_ENABLE_PROMPT_SHELL", "VORNIK_DISABLE_PROMPT_SHELL", "NO_COLOR", "RUNNING_IN_FEISHU",
      "RUNNING_IN_LARK", "FEISHU_APP_ID", "LARK_APP_ID", "FEISHU_WEBHOOK", "LARK_WEBHOOK"};
  // home_ is the only data member, so it is built before the constructor body runs and its env()
  // is ready for the first unset.
  test_support::TempHome home_;
};

// Terminal capabilities as a run would have decided them at start.
inline TerminalCaps caps(bool stdin_tty, bool ansi, bool unicode, bool stdout_tty, bool line_editor = true) {
  // Only these five fields are set; every other TerminalCaps field keeps its default value.
  TerminalCaps c;
  c.stdin_tty = stdin_tty;
  c.ansi = ansi;
  c.unicode = unicode;
  c.stdout_tty = stdout_tty;
  c.line_editor = line_editor;
  return c;
}

// This is a gmock double: a method returns gmock's default value unless with_defaults() or a
// test's own ON_CALL or EXPECT_CALL gives it an answer.
class FakeLoginService : public oauth::LoginService {
 public:
  MOCK_METHOD(std::string, resolve_oauth_base_url, (std::optional<std::string_view> url), (override));
  MOCK_METHOD(std::string, resolve_oauth_client_id, (), (override));
  MOCK_METHOD(std::string, env_default, (std::string_view key), (override));
  MOCK_METHOD(std::optional<oauth::OAuthTokens>, load_saved_tokens, (), (override));
  MOCK_METHOD(std::optional<std::string>, get_valid_token, (const std::string&, const std::string&), (override));
  MOCK_METHOD(bool, token_is_still_valid, (const oauth::OAuthTokens&), (override));
  MOCK_METHOD(void, save_tokens, (const oauth::OAuthTokens&), (override));
  MOCK_METHOD(oauth::OAuthTokens, refresh_tokens, (const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(std::optional<std::string>, force_refresh_token, (const std::string&, const std::string&), (override));
  MOCK_METHOD(oauth::LoginResult, run_login_flow,
              (const std::string&, const std::string&, const AuthorizeUrlCallback&, const PollResponseCallback&),
              (override));
  MOCK_METHOD(std::optional<std::string>, fetch_user_id_from_token, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(oauth::Json, fetch_harbrook_account,
              (const std::string&, const std::string&, const std::optional<std::string>&), (override));
  MOCK_METHOD(bool, clear_saved_tokens, (), (override));

  // A login service with nothing saved, every token accepted as belonging to nobody,
  // and no accounts.
  void with_defaults() {
    using ::testing::_;
    using ::testing::Return;
    ON_CALL(*this, resolve_oauth_base_url(_)).WillByDefault([](std::optional<std::string_view> url) {
      std::string u = url ? std::string(*url) : std::string("https://auth.test");
      while (!u.empty() && u.back() == '/') u.pop_back();
      return u;
    });
    // ON_CALL only sets default answers and adds no expectations, so a test may leave any of these
    // methods uncalled.
    ON_CALL(*this, resolve_oauth_client_id()).WillByDefault(Return("vornik-cli"));
    // Every key gets the same empty answer.
    ON_CALL(*this, env_default(_)).WillByDefault(Return(""));
    ON_CALL(*this, load_saved_tokens()).WillByDefault(Return(std::nullopt));
    ON_CALL(*this, get_valid_token(_, _)).WillByDefault(Return(std::nullopt));
    ON_CALL(*this, fetch_user_id_from_token(_, _)).WillByDefault(Return(std::nullopt));
    // An account lookup answers with a default-constructed Json.
    ON_CALL(*this, fetch_harbrook_account(_, _, _)).WillByDefault(Return(oauth::Json()));
    ON_CALL(*this, force_refresh_token(_, _)).WillByDefault(Return(std::nullopt));
  }
};

}  // namespace vornik::pilotdeck::testing
