// The login and logout commands over the login module's test double.
#include "driver/login_commands.hpp"
#include "config/errors.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using Json = nlohmann::ordered_json;

// Each test gets a fresh home folder, its own fake login service and a console that records
// everything written to it.
struct LoginCommand : ::testing::Test {
  oauth::OAuthTokens tokens(const std::string& access, const std::string& refresh) {
    // Tokens valid for 3600 s, stamped with the fake's clock, base URL and client id; whether the
    // access token is accepted is decided by the fake's user_ids map.
    return {access, refresh, 3600, login.now, login.base_url, login.client_id};
  }

  vornik::test_support::TempHome home;  // no .env there
  oauth::FakeLoginService login;
  testing::RecordingConsole out;
};

TEST_F(LoginCommand, ValidSavedLoginWithoutUserId) {
  login.saved = tokens("a-1", "r-1");
  // An entry holding nullopt makes the lookup succeed without an id, so the line carries no
  // user_id suffix.
  login.user_ids["a-1"] = std::nullopt;
  EXPECT_EQ(handle_login_command(login, *out.console, false), 0);
  EXPECT_EQ(*out.text, "Already logged in.\n");
}

TEST_F(LoginCommand, RejectedSavedLoginIsRefreshedOnceWithoutABrowser) {
  login.saved = tokens("a-1", "r-1");
  // "a-1" has no user_ids entry, so its lookup is rejected; refreshing with "r-1" gives "a-2",
  // which the fake accepts as alice.
  login.refresh_answers["r-1"] = tokens("a-2", "r-2");
  login.user_ids["a-2"] = "alice";
  EXPECT_EQ(handle_login_command(login, *out.console, false), 0);
  EXPECT_EQ(*out.text, "Already logged in.  user_id=alice\n");
  // The refresh alone must be enough: the browser flow is never entered.
  EXPECT_TRUE(std::find(login.calls.begin(), login.calls.end(), "run_login_flow") == login.calls.end());
}

TEST_F(LoginCommand, BrowserLoginWithMaskedPollResponses) {
  login.saved = tokens("a-1", "r-1");  // rejected, and its refresh gives nothing
  // The first poll is still pending; the second carries the tokens, one of them nested under a key
  // in mixed case.
  login.poll_responses = {Json{{"error", "authorization_pending"}},
                          Json{{"access_token", "a-9"}, {"nested", {{"Refresh_Token", "r-9"}, {"ok", "ü"}}}}};
  login.login_tokens = tokens("a-9", "r-9");
  login.user_ids["a-9"] = "bob";
  // Passing true turns on the debug output, which prints each poll response.
  EXPECT_EQ(handle_login_command(login, *out.console, true), 0);
  EXPECT_NE(out.text->find("Opening browser for login\u2026\nIf the browser did not open, copy this URL:\n" +
                           login.authorize_url + "\n"),
            std::string::npos)
      << *out.text;
  EXPECT_NE(out.text->find("poll response: {\"error\":\"authorization_pending\"}"), std::string::npos) << *out.text;
  // The refresh token is masked whatever the case of its key and however deep it sits, while the
  // non-ASCII text beside it is kept as it is.
  EXPECT_NE(out.text->find("\"nested\":{\"Refresh_Token\":\"***\",\"ok\":\"ü\"}"), std::string::npos) << *out.text;
  // Neither token may appear anywhere in the output, masked poll responses included.
  EXPECT_EQ(out.text->find("a-9"), std::string::npos);
  EXPECT_EQ(out.text->find("r-9"), std::string::npos);
  EXPECT_NE(out.text->find("Login successful!  user_id=bob\n"), std::string::npos);
}

// The user id comes from the login service: a huge one is cut like every other outside text.
TEST_F(LoginCommand, HugeUserIdIsCutOnBothLines) {
  // 300 KiB, far beyond MAX_REPORTED_TEXT.
  const std::string huge(300 * 1024, 'x');
  struct Case {
    const char* label;
    bool saved_login;
    const char* line_start;
  };
  const Case cases[] = {{"already logged in", true, "Already logged in.  user_id=xxx"},
                        {"after the browser login", false, "Login successful!  user_id=xxx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::RecordingConsole shown;
    // Without a saved login the command goes through the browser flow and reports its user id on
    // the success line.
    if (c.saved_login) login.saved = tokens("a-1", "r-1");
    login.login_tokens = tokens("a-9", "r-9");
    login.user_ids["a-1"] = huge;
    login.user_ids["a-9"] = huge;
    EXPECT_EQ(handle_login_command(login, *shown.console, false), 0);
    EXPECT_NE(shown.text->find(c.line_start), std::string::npos);
    // The thousand bytes of slack cover the fixed text around the cut id.
    EXPECT_LE(shown.text->size(), MAX_REPORTED_TEXT + 1000);
    // A cut text ends with an ellipsis right before its line break.
    EXPECT_NE(shown.text->find("x\u2026\n"), std::string::npos);
    // Cleared so that the next case starts with no saved login.
    login.saved.reset();
  }
}

TEST_F(LoginCommand, WithoutDebugNoPollResponseIsShown) {
  login.poll_responses = {Json{{"error", "authorization_pending"}}};
  login.login_tokens = tokens("a-9", "r-9");  // its user lookup is rejected: no user id
  EXPECT_EQ(handle_login_command(login, *out.console, false), 0);
  EXPECT_EQ(out.text->find("poll response"), std::string::npos);
  EXPECT_NE(out.text->find("Login successful!\n"), std::string::npos) << *out.text;
}

// The line names the failure once, though the login module's own text starts "login failed: ".
TEST_F(LoginCommand, FailedLoginGivesStatusOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"login failed: access was denied", "Login failed: access was denied\n"},
      {"login failed: the login code expired before the login was approved",
       "Login failed: the login code expired before the login was approved\n"},
      {"login failed: HTTP 500", "Login failed: HTTP 500\n"},
      {"device authorization failed: HTTP 503", "Login failed: device authorization failed: HTTP 503\n"},
      {"", "Login failed: login failed\n"},
  };
  for (const auto& [error, line] : cases) {
    SCOPED_TRACE(error);
    login.login_error = error;
    // Cleared so that each case is checked on its own output.
    out.text->clear();
    EXPECT_EQ(handle_login_command(login, *out.console, false), 1);
    // Only the text from the last "Login failed" on is compared, so the prompt lines printed
    // before it do not matter.
    EXPECT_EQ(out.text->substr(out.text->rfind("Login failed")), line) << *out.text;
  }
}

// A bare address comes with the code the user must type there, on the line right after it.
TEST_F(LoginCommand, BareAddressIsFollowedByTheCodeToEnter) {
  login.authorize_url = "https://login.test/device";
  // The user code carries an escape byte and brackets; the expected line drops only the escape
  // byte.
  login.user_code = "WX\x1b[2JYZ-[b]";
  login.login_tokens = tokens("a-9", "r-9");
  EXPECT_EQ(handle_login_command(login, *out.console, false), 0);
  EXPECT_NE(out.text->find("If the browser did not open, copy this URL:\nhttps://login.test/device\n"
                           "Then enter the code: WX[2JYZ-[b]\nLogin successful!"),
            std::string::npos)
      << *out.text;
}

// A lookup the login service cannot answer is reported on the command's own output, like every
// other report of the program.
TEST_F(LoginCommand, FailedLookupOfTheSavedLoginIsReportedWithStatusOne) {
  // Only the user lookup is replaced, and it throws the login module's error, so both saved-login
  // checks and status handling run unchanged.
  struct FailingLookup : oauth::FakeLoginService {
    std::optional<std::string> fetch_user_id_from_token(const std::string&, const std::string&) override {
      throw oauth::LoginError("user lookup failed: HTTP 500 (forced)");
    }
  } failing;
  failing.saved = oauth::OAuthTokens{"a-1", "r-1", 3600, failing.now, failing.base_url, failing.client_id};
  EXPECT_EQ(handle_login_command(failing, *out.console, false), 1);
  // The whole output is this one line: nothing else is printed before the failure.
  EXPECT_EQ(*out.text, "Login failed: user lookup failed: HTTP 500 (forced)\n");
}

TEST_F(LoginCommand, Logout) {
  // Having nothing to remove still counts as success.
  EXPECT_EQ(handle_logout_command(login, *out.console), 0);
  EXPECT_EQ(*out.text, "No saved tokens found \u2014 already logged out.\n");
  login.saved = tokens("a-1", "r-1");
  out.text->clear();
  // With saved tokens, the logout removes them and reports it, again with status 0.
  EXPECT_EQ(handle_logout_command(login, *out.console), 0);
  EXPECT_EQ(*out.text, "Logged out successfully. Saved tokens have been removed.\n");
}

}  // namespace
}  // namespace vornik::pilotdeck
