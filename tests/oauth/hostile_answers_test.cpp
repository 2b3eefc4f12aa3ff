// What a broken or hostile login service can send: nesting past the limit for outside JSON,
// bodies past the read cap, a refused connection, an answer that never comes. Each ends in a
// short LoginError that names what was wrong.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "oauth_test_support.hpp"
#include "refusing_port.hpp"

namespace vornik::testing {
namespace {

using ::testing::HasSubstr;

// Members every endpoint's reader would accept, so only the extra member can spoil the answer.
std::string usable_answer_with(const std::string& extra) {
  return R"({"user_id": "alice", "access_token": "SECRET-access-9", "device_code": "device-code-1",
             "verification_uri": "http://127.0.0.1:1/device", "interval": 0, "extra": )" +
         extra + "}";
}

class HostileAnswers : public OAuthTest {
 protected:
  // The calls that read each endpoint's answer, by the fixture's control key.
  std::function<void()> call_reading(const std::string& endpoint) {
    const std::string base = server().base_url();
    if (endpoint == "userinfo") return [=, this] { service_->fetch_user_id_from_token(base, "SECRET-a"); };
    if (endpoint == "account") return [=, this] { service_->fetch_harbrook_account(base, "alice", "SECRET-a"); };
    if (endpoint == "refresh") return [=, this] { service_->refresh_tokens(base, "vornik-cli", "SECRET-refresh-1"); };
    return [=, this] { service_->run_login_flow(base, "vornik-cli", nullptr); };
  }

  std::string failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const oauth::LoginError& e) {
      expect_no_secret(e);
      return e.what();
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
  }
};

TEST_F(HostileAnswers, AreRefusedAsMalformedWithAShortText) {
  struct Case {
    const char* label;
    std::string raw, expected;
  };
  // 100 levels inside the answer object: one past the limit.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<Case> cases = {
      {"nested past the limit", usable_answer_with(deep), "the answer nests deeper than 100 levels (HTTP 200)"},
      {"past the read cap", usable_answer_with('"' + std::string(2 << 20, 'x') + '"'),
       "the answer is larger than 1048576 bytes (HTTP 200)"},
  };
  const std::vector<std::pair<std::string, std::string>> endpoints = {{"userinfo", "user lookup failed: "},
                                                                      {"account", "account lookup failed: "},
                                                                      {"refresh", "token refresh failed: "},
                                                                      {"device", "device authorization failed: "}};
  for (const Case& c : cases) {
    for (const auto& [endpoint, step] : endpoints) {
      SCOPED_TRACE(std::string(c.label) + " from " + endpoint);
      server().control({{endpoint, {{"raw", c.raw}}}});
      const std::string text = failure_of(call_reading(endpoint));
      EXPECT_EQ(text, step + c.expected);
    }
  }
  EXPECT_FALSE(fs::exists(tokens_file()));
}

TEST_F(HostileAnswers, RefusalEchoingTheRefreshTokenAsItsCodeNamesOnlyTheStatus) {
  server().control({{"refresh", {{"raw", R"({"error": "bad-SECRET-refresh-1"})"}, {"status", 400}}}});
  EXPECT_EQ(failure_of(call_reading("refresh")), "token refresh failed: HTTP 400");
  server().control({{"refresh", {{"raw", R"({"error": "invalid_grant"})"}, {"status", 400}}}});
  EXPECT_EQ(failure_of(call_reading("refresh")), "token refresh failed: HTTP 400 (invalid_grant)");
}

TEST_F(HostileAnswers, RefusedConnectionAndSilenceAreNamed) {
  {
    test_support::RefusingPort refusing;
    EXPECT_EQ(failure_of([&] { service_->fetch_user_id_from_token(refusing.url(), "SECRET-a"); }),
              "user lookup failed: cannot connect to the server (Connection refused)");
  }

  oauth::LoginServiceOptions options;
  options.http_timeout_seconds = 0.3;
  auto impatient = oauth::make_login_service(std::move(options));
  server().control({{"userinfo", {{"delay", 2}}}});
  EXPECT_EQ(failure_of([&] { impatient->fetch_user_id_from_token(server().base_url(), "SECRET-a"); }),
            "user lookup failed: Timed out waiting for the answer");
}

// What the caller tells apart: the service itself failing (out of reach, a 5xx answer, one that
// cannot be used) is a LoginServiceError; a refusal with another status stays a plain LoginError.
TEST_F(HostileAnswers, FailuresOfTheServiceItselfAreLoginServiceErrors) {
  const auto kind_of = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const oauth::LoginServiceError&) {
      return "service";
    } catch (const oauth::InvalidTokenError&) {
      return "token";
    } catch (const oauth::LoginError&) {
      return "refused";
    }
    return "none";
  };
  struct Case {
    Json answer;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {{{"raw", "{}"}, {"status", 500}}, "service"},
      {{{"raw", R"({"error": "temporarily_unavailable"})"}, {"status", 503}}, "service"},
      {{{"raw", "<html>bad gateway</html>"}, {"status", 200}}, "service"},
      {{{"raw", R"({"error": "invalid_request"})"}, {"status", 400}}, "refused"},
      {{{"raw", "{}"}, {"status", 302}}, "refused"},
  };
  for (const std::string endpoint : {"userinfo", "account", "refresh", "device"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(endpoint + " answering " + c.answer.dump());
      server().control({{endpoint, c.answer}});
      EXPECT_EQ(kind_of(call_reading(endpoint)), c.kind);
    }
  }
  // A device login whose polls end in a 5xx answer, or are denied.
  server().control({{"polls", {"pending", 502}}});
  EXPECT_EQ(kind_of(call_reading("device")), "service");
  server().control({{"polls", {"denied"}}});
  EXPECT_EQ(kind_of(call_reading("device")), "refused");
  test_support::RefusingPort refusing;
  EXPECT_EQ(kind_of([&] { service_->fetch_user_id_from_token(refusing.url(), "SECRET-a"); }), "service");
}

}  // namespace
}  // namespace vornik::testing
