/*
 * Tests classify_cli_error and validate_runtime_contract. classify_cli_error takes an exception,
 * as an object or an exception_ptr, plus a flag for whether it happened while connecting, and
 * returns a CliErrorInfo with category, summary, hint and an optional detail. For a plain
 * runtime_error the category comes from the message text, login-service exceptions are told apart
 * by their type, and a CliInvocationError passes its own fields through. validate_runtime_contract
 * checks a RuntimeDefaults record and throws a CliInvocationError for the first required piece
 * that is missing.
 */
#include "config/errors.hpp"
#include "config/runtime_settings.hpp"
#include "test_support.hpp"

namespace vornik::pilotdeck {
namespace {

// A local exception type with an empty what(); it shows that the classifier falls back to the type
// name when there is no message.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("") {}
};

TEST(ClassifyCliError, Categories) {
  struct Case {
    std::string text;
    bool during_connect;
    std::string category;
    std::string summary;
  };
  // The same HTTP 401 text is auth whether or not it happened while connecting, and an
  // unexpected-token JSON reply and a non-English login message also count as auth. Text that
  // matches no rule, "something odd", is network while connecting and config otherwise.
  const std::vector<Case> cases = {
      {"server rejected WebSocket connection: HTTP 401", false, "auth", "Authentication failed."},
      {"server rejected WebSocket connection: HTTP 401", true, "auth", "Authentication failed."},
      {"Connection refused", false, "network", "Failed to reach the websocket endpoint."},
      {"unexpected token in JSON reply", false, "auth", "Authentication failed."},
      {"用户未登录", false, "auth", "Authentication failed."},
      {"something odd", true, "network", "Failed to reach the websocket endpoint."},
      {"something odd", false, "config", "CLI invocation failed."},
      {"SSL handshake failed", false, "network", "Failed to reach the websocket endpoint."},
  };
  for (const auto& c : cases) {
    CliErrorInfo info = classify_cli_error(std::runtime_error(c.text), c.during_connect);
    EXPECT_EQ(info.category, c.category) << c.text;
    EXPECT_EQ(info.summary, c.summary) << c.text;
    // For a plain runtime_error the detail is always the original message.
    EXPECT_EQ(info.detail, c.text);
  }
  // The connect flag may be left out; these calls fix the hint that belongs to each of the three
  // categories.
  CliErrorInfo network = classify_cli_error(std::runtime_error("timed out"));
  EXPECT_EQ(network.hint, "Check --url or PILOTDECK_URL and confirm the remote service is reachable.");
  EXPECT_EQ(classify_cli_error(std::runtime_error("401")).hint, "Refresh the user token and retry.");
  EXPECT_EQ(classify_cli_error(std::runtime_error("x")).hint, "Check the CLI arguments and retry.");
}

// A login service that is out of reach or fails (a 5xx answer, one that cannot be used) is
// named as such, not as the agent's endpoint nor as a bad token; a login it refuses and a
// rejected token keep their classes.
TEST(ClassifyCliError, FailingLoginServiceIsNamed) {
  // A LoginError with a timeout text and each LoginServiceError here mean the login service itself
  // failed. All of them get the network category with the login-service summary and hint, whatever
  // the connect flag says.
  const std::vector<std::pair<std::exception_ptr, std::string>> failing = {
      {std::make_exception_ptr(oauth::LoginError("user lookup failed: Timed out waiting for the answer")),
       "user lookup failed: Timed out waiting for the answer"},
      {std::make_exception_ptr(
           oauth::LoginServiceError("token refresh failed: cannot connect to the server (Connection refused)")),
       "token refresh failed: cannot connect to the server (Connection refused)"},
      {std::make_exception_ptr(oauth::LoginServiceError("user lookup failed: HTTP 500")), "user lookup failed: HTTP 500"},
      {std::make_exception_ptr(oauth::LoginServiceError("token refresh failed: HTTP 502 (server_error)")),
       "token refresh failed: HTTP 502 (server_error)"},
      {std::make_exception_ptr(oauth::LoginServiceError("user lookup failed: the answer is not a JSON object (HTTP 200)")),
       "user lookup failed: the answer is not a JSON object (HTTP 200)"},
  };
  for (const auto& [failure, text] : failing) {
    for (const bool during_connect : {false, true}) {
      CliErrorInfo info = classify_cli_error(failure, during_connect);
      EXPECT_EQ(info.category, "network") << text;
      EXPECT_EQ(info.summary, "Failed to reach the login service.") << text;
      EXPECT_EQ(info.hint, "Check VORNIK_OAUTH_BASE_URL and confirm the login service is reachable.") << text;
      EXPECT_EQ(info.detail, text);
    }
  }
  // A LoginError that reports a refused login falls back to the generic summary, and an
  // InvalidTokenError stays an authentication failure.
  EXPECT_EQ(classify_cli_error(oauth::LoginError("login failed: access was denied")).summary, "CLI invocation failed.");
  EXPECT_EQ(classify_cli_error(oauth::InvalidTokenError("user lookup failed: HTTP 401 (token rejected)")).summary,
            "Authentication failed.");
}

TEST(ClassifyCliError, EmptyTextUsesTypeName) {
  CliErrorInfo info = classify_cli_error(TimeoutError());
  EXPECT_EQ(info.category, "network");
  // The detail is optional; here it must be present and hold the type name, because the message is
  // empty.
  ASSERT_TRUE(info.detail);
  EXPECT_NE(info.detail->find("TimeoutError"), std::string::npos);
}

TEST(ClassifyCliError, InvocationErrorKeepsItsFields) {
  CliInvocationError err("auth", "Missing auth token.", "hint text");
  EXPECT_STREQ(err.what(), "Missing auth token.");
  // A CliInvocationError built from three arguments has no detail, and the connect flag does not
  // change any of its fields.
  EXPECT_EQ(classify_cli_error(err, true), (CliErrorInfo{"auth", "Missing auth token.", "hint text", std::nullopt}));
  EXPECT_EQ(classify_cli_error(std::make_exception_ptr(CliInvocationError("config", "s", "h", "d"))),
            (CliErrorInfo{"config", "s", "h", "d"}));
  // A thrown value that is not an exception at all gets "unknown error" as its detail.
  EXPECT_EQ(classify_cli_error(std::make_exception_ptr(42)).detail, "unknown error");
}

TEST(ValidateRuntimeContract, ChecksInOrder) {
  struct Case {
    std::string url;
    std::optional<std::string> user_id;
    std::optional<std::string> token;
    bool openclaw;
    std::optional<std::string> summary;
    std::string category;
  };
  // The endpoint is checked first. After that, with no token, a missing or empty user id is
  // reported; with a user id but no token, the token is reported; a token alone is enough. Each
  // row fails on the first check it misses.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, false, "Missing websocket endpoint.", "config"},
      {"ws://x", std::nullopt, std::nullopt, false, "Missing user identity.", "config"},
      {"ws://x", "", "", false, "Missing user identity.", "config"},
      {"ws://x", "u", std::nullopt, false, "Missing auth token.", "auth"},
      {"ws://x", std::nullopt, "t", false, std::nullopt, ""},
      {"ws://x", "u", "t", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    RuntimeDefaults cfg;
    cfg.url = c.url;
    cfg.user_id = c.user_id;
    cfg.token = c.token;
    if (!c.summary) {
      EXPECT_NO_THROW(validate_runtime_contract(cfg));
      continue;
    }
    try {
      validate_runtime_contract(cfg);
      ADD_FAILURE() << "no error for " << *c.summary;
    } catch (const CliInvocationError& e) {
      EXPECT_EQ(e.summary(), *c.summary);
      EXPECT_EQ(e.category(), c.category);
      // Errors from the contract check never carry a detail.
      EXPECT_FALSE(e.detail());
    }
  }
}

// A default-built RuntimeDefaults has no URL, so the endpoint check fails first, and its hint
// depends on openclaw_mode.
TEST(ValidateRuntimeContract, HostedHintForMissingEndpoint) {
  RuntimeDefaults cfg;
  try {
    validate_runtime_contract(cfg);
  } catch (const CliInvocationError& e) {
    EXPECT_EQ(e.hint(), "Pass --url or set PILOTDECK_URL before running the CLI.");
  }
  // In openclaw mode the hint points to the launcher environment instead of to --url.
  cfg.openclaw_mode = true;
  try {
    validate_runtime_contract(cfg);
  } catch (const CliInvocationError& e) {
    EXPECT_TRUE(e.hint().starts_with("Set PILOTDECK_URL in the launcher environment. ")) << e.hint();
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
