// What a failure report shows of outside text: every secret masked before the text is cut,
// so a secret the cut would split leaves no part of itself on screen.
#include <gmock/gmock.h>

#include "driver/report.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* SECRET = "tok-secret-0123";

// Outside text whose secret starts a few bytes before the cut.
std::string straddling_text() {
  return std::string(MAX_REPORTED_TEXT - 5, 'x') + SECRET + " and more text after it";
}

// The report of a failure as printed with --debug, where the detail is shown whole, so that
// nothing but the report's own bound cuts it.
std::string debug_report(std::exception_ptr failure, const std::vector<std::string>& secrets) {
  testing::RecordingConsole out;
  renderer::StreamRendererOptions options;
  options.console = out.console;
  options.plain_output = true;
  renderer::StreamRenderer renderer(std::move(options));
  report_failure(renderer, failure, false, true, secrets);
  return *out.text;
}

TEST(FailureReport, SecretAcrossTheCutIsMaskedWhole) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
  };
  const Case cases[] = {
      {"failure text", std::make_exception_ptr(std::runtime_error(straddling_text()))},
      {"invocation detail",
       std::make_exception_ptr(CliInvocationError("config", "Bad settings.", "Fix them.", straddling_text()))},
      {"invocation hint", std::make_exception_ptr(CliInvocationError("config", "Bad settings.", straddling_text()))},
  };
  for (const Case& c : cases) {
    const std::string shown = debug_report(c.failure, {SECRET});
    EXPECT_THAT(shown, Not(HasSubstr("tok-"))) << c.name;
    EXPECT_THAT(shown, HasSubstr("xxx***")) << c.name;
  }
}

TEST(FailureReport, ReportableTextMasksThenBounds) {
  EXPECT_EQ(reportable_text("ab " + std::string(SECRET) + " cd", {SECRET}, 6), "ab ***…");
  EXPECT_EQ(reportable_text("short", {SECRET}), "short");
}

// A peer echoes secrets in its own encoding: a close reason quotes the address with the token
// percent-encoded, a JSON text escapes "/". The run's token, refresh token and address
// passwords are masked in every such form.
TEST(FailureReport, SecretsAreMaskedInEveryFormTheyAreEchoed) {
  oauth::FakeLoginService login;
  Credentials credentials{login, "http://client:login-pass-1@login.example", login.client_id};
  credentials.set("abc+def/ghi=", TokenOrigin::ConfiguredToken,
                  oauth::OAuthTokens{"abc+def/ghi=", "refresh/tok+en", 3600, login.now, login.base_url, login.client_id});
  credentials.hide_passwords_of({"ws://me:agent%2Fpass%3D9@agent.example/ws", "http://files.example"});
  struct Case {
    const char* what;
    std::string failure;
    const char* leak;
  };
  const Case cases[] = {
      {"percent-encoded token in a close reason",
       "connection closed by server: 1008 rejected /ws/u1?userToken=abc%2Bdef%2Fghi%3D", "%2Bdef"},
      {"JSON-escaped token", R"(bad answer {"echo":"abc+def\/ghi="})", "def\\/ghi"},
      {"JSON-escaped refresh token", R"({"refresh_token":"refresh\/tok\u002ben"})", "tok\\u002ben"},
      {"agent address password, percent-encoded", "cannot reach ws://me:agent%2Fpass%3D9@agent.example", "pass%3D9"},
      {"agent address password, decoded", "password agent/pass=9 refused", "pass=9"},
      {"login address password", "login-pass-1 expired", "login-pass"},
  };
  for (const Case& c : cases) {
    const std::string shown = debug_report(std::make_exception_ptr(std::runtime_error(c.failure)), credentials.secrets());
    EXPECT_THAT(shown, Not(HasSubstr(c.leak))) << c.what << ": " << shown;
    EXPECT_THAT(shown, HasSubstr("***")) << c.what;
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
