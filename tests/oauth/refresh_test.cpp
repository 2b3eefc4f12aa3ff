/*
 * Tests token refresh against the fixture login service: a direct refresh, renewal of an expired
 * saved login during the valid-token lookup, and a forced refresh of the saved login. The control
 * file tells the fixture which refresh tokens to accept and what to issue. The service's clock is
 * the fixture's now_ value, so a new login's saved_at can be compared with now_ exactly. The tests
 * cover the form sent, the defaults used when the answer leaves out fields, when the saved login
 * is replaced or kept, and that no token reaches an error text.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "oauth_test_support.hpp"

namespace vornik::testing {
namespace {

using ::testing::HasSubstr;

// A rotated answer: both tokens are new and the lifetime is 900 s instead of the 3600 s default.
const Json REFRESHED = {{"access_token", "SECRET-access-2"}, {"refresh_token", "SECRET-refresh-2"}, {"expires_in", 900}};

class Refresh : public OAuthTest {};

TEST_F(Refresh, SendsTheRefreshGrantAndReturnsTheNewLogin) {
  server().control({{"refresh", {{"accept", {"SECRET-refresh-1"}}, {"issue", REFRESHED}}}});

  // The base URL is given with a trailing slash; the request path must still be /oauth/token, and
  // the stored base URL must come back without the slash.
  const oauth::OAuthTokens t = service_->refresh_tokens(server().base_url() + "/", "vornik-cli", "SECRET-refresh-1");

  EXPECT_EQ(t.access_token, "SECRET-access-2");
  EXPECT_EQ(t.refresh_token, "SECRET-refresh-2");
  EXPECT_EQ(t.expires_in, 900);
  EXPECT_EQ(t.saved_at, now_);
  EXPECT_EQ(t.oauth_base_url, server().base_url());
  EXPECT_EQ(t.client_id, "vornik-cli");
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/oauth/token");
  EXPECT_EQ(requests[0]["form"], Json({{"grant_type", "refresh_token"},
                                       {"refresh_token", "SECRET-refresh-1"},
                                       {"client_id", "vornik-cli"}}));
  // Refreshing alone leaves the saved login to the caller.
  EXPECT_FALSE(fs::exists(tokens_file()));
}

TEST_F(Refresh, KeepsTheRefreshTokenWhenTheServiceDoesNotRotateIt) {
  // The answer carries only an access token, so the refresh token that was sent is kept, and the
  // lifetime falls back to 3600.
  server().control({{"refresh", {{"issue", {{"access_token", "SECRET-access-2"}}}}}});
  const oauth::OAuthTokens t = service_->refresh_tokens(server().base_url(), "vornik-cli", "SECRET-refresh-1");
  EXPECT_EQ(t.refresh_token, "SECRET-refresh-1");
  EXPECT_EQ(t.expires_in, 3600);
}

TEST_F(Refresh, LifetimeThatIsNoFiniteNumberGetsTheDefault) {
  // None of these is a finite number ("1e999" overflows a double, and one has a leading space), so
  // each must get the 3600 default rather than an endless or invalid lifetime.
  for (const char* lifetime : {"inf", " -Infinity", "nan", "1e999"}) {
    SCOPED_TRACE(lifetime);
    server().control({{"refresh", {{"issue", {{"access_token", "SECRET-access-2"}, {"expires_in", lifetime}}}}}});
    const oauth::OAuthTokens t = service_->refresh_tokens(server().base_url(), "vornik-cli", "SECRET-refresh-1");
    EXPECT_EQ(t.expires_in, 3600);
  }
}

TEST_F(Refresh, RefusedRefreshNamesTheStatusButNeverTheToken) {
  // The service's description repeats the refresh token; the error text must not.
  server().control({{"refresh", {{"accept", {"other"}}}}});
  // The accept list holds only "other", so the fixture refuses this refresh token with HTTP 400.
  try {
    service_->refresh_tokens(server().base_url(), "vornik-cli", "SECRET-refresh-1");
    ADD_FAILURE() << "refresh succeeded";
  } catch (const oauth::LoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("token refresh failed: HTTP 400"));
    expect_no_secret(e);
  }
}

class ValidTokenLookup : public OAuthTest {};

// An expired saved login with a good refresh token is renewed once and saved; a refusal or an
// outage gives no token and keeps the saved login.
TEST_F(ValidTokenLookup, RenewsAnExpiredSavedLoginOnce) {
  // age is how many seconds before now_ the login was saved; requests is the number of refresh
  // calls this case should add to the log.
  struct Case {
    const char* name;
    Json refresh;
    double age;
    std::optional<std::string> token;
    size_t requests;
    std::string saved_access;
  };
  // With the 3600 s lifetime and a one-minute margin, a login 60 s old is valid and sends nothing;
  // one 7200 s old expired at now_ - 3600, so one refresh is tried.
  const std::vector<Case> cases = {
      {"still valid", {{"accept", {"SECRET-refresh-1"}}, {"issue", REFRESHED}}, 60, "SECRET-access-1", 0,
       "SECRET-access-1"},
      {"expired, refresh accepted", {{"accept", {"SECRET-refresh-1"}}, {"issue", REFRESHED}}, 7200, "SECRET-access-2",
       1, "SECRET-access-2"},
      {"expired, refresh refused", {{"accept", {"SECRET-refresh-9"}}}, 7200, std::nullopt, 1, "SECRET-access-1"},
      {"expired, service failing", {{"status", 500}}, 7200, std::nullopt, 1, "SECRET-access-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().control({{"refresh", c.refresh}});
    oauth::OAuthTokens saved = tokens("SECRET-access-1", "SECRET-refresh-1");
    // Backdating saved_at after tokens() sets it to now_ is what ages the login.
    saved.saved_at = now_ - c.age;
    service_->save_tokens(saved);
    // The log keeps requests from earlier cases, so only the difference is compared.
    const size_t before = server().requests().size();

    EXPECT_EQ(service_->get_valid_token(server().base_url(), "vornik-cli"), c.token);

    EXPECT_EQ(server().requests().size() - before, c.requests);
    const auto now_saved = service_->load_saved_tokens();
    ASSERT_TRUE(now_saved);
    EXPECT_EQ(now_saved->access_token, c.saved_access);
    // Only the accepted refresh replaces the saved login; a refusal or an outage leaves
    // SECRET-access-1 in place.
    if (c.token == "SECRET-access-2") {
      EXPECT_EQ(now_saved->refresh_token, "SECRET-refresh-2");
      EXPECT_EQ(now_saved->saved_at, now_);
      EXPECT_EQ(server().requests().back()["form"]["refresh_token"], "SECRET-refresh-1");
    }
  }
}

class ForceRefresh : public OAuthTest {};

TEST_F(ForceRefresh, RefreshesTheSavedLoginWithItsOwnTokenAndSavesTheResult) {
  server().control({{"refresh", {{"accept", {"SECRET-refresh-1"}}, {"issue", REFRESHED}}}});
  oauth::OAuthTokens expired = tokens("SECRET-access-1", "SECRET-refresh-1");
  expired.saved_at = now_ - 7200;
  service_->save_tokens(expired);

  EXPECT_EQ(service_->force_refresh_token(server().base_url(), "vornik-cli"), "SECRET-access-2");

  const auto saved = service_->load_saved_tokens();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, "SECRET-access-2");
  EXPECT_EQ(saved->refresh_token, "SECRET-refresh-2");
  EXPECT_EQ(saved->saved_at, now_);
  // The renewed login was saved at now_ with a 900 s lifetime, so the lookup returns it as still
  // valid.
  EXPECT_EQ(service_->get_valid_token(server().base_url(), "vornik-cli"), "SECRET-access-2");
  EXPECT_EQ(server().requests().at(0)["form"]["refresh_token"], "SECRET-refresh-1");
}

TEST_F(ForceRefresh, GivesNothingWhenNoRefreshCanBeMade) {
  struct Case {
    const char* name;
    std::optional<oauth::OAuthTokens> saved;
    std::string base_url;
    size_t requests;
  };
  // No issue is configured, so the only case that reaches the service is the refused one.
  server().control({{"refresh", {{"accept", {"SECRET-refresh-1"}}}}});
  const std::string base = server().base_url();
  oauth::OAuthTokens other_client = tokens("SECRET-a", "SECRET-refresh-1");
  other_client.client_id = "other-client";
  // The first four cases must end before any request is sent: there is no login, the base URL or
  // client differs from the saved one, or the refresh token is empty. Port 1 is never contacted.
  const std::vector<Case> cases = {
      {"no saved login", std::nullopt, base, 0},
      // The saved refresh token never travels to a service other than the one that issued it.
      {"another service", tokens("SECRET-a", "SECRET-refresh-1"), "http://127.0.0.1:1", 0},
      {"another client", other_client, base, 0},
      {"no refresh token", tokens("SECRET-a", ""), base, 0},
      {"refused refresh token", tokens("SECRET-a", "SECRET-refresh-9"), base, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first lets the "no saved login" case start empty whatever the case before it saved.
    service_->clear_saved_tokens();
    if (c.saved) service_->save_tokens(*c.saved);
    const size_t before = server().requests().size();

    EXPECT_EQ(service_->force_refresh_token(c.base_url, "vornik-cli"), std::nullopt);

    EXPECT_EQ(server().requests().size() - before, c.requests);
    const auto saved = service_->load_saved_tokens();
    // Every case keeps its saved login: nothing is removed or replaced when no refresh succeeds.
    ASSERT_EQ(saved.has_value(), c.saved.has_value());
    if (saved) {
      EXPECT_EQ(saved->access_token, c.saved->access_token);
    }
  }
}

// A refused refresh gives std::nullopt above, but a service error must be raised and must name the
// status.
TEST_F(ForceRefresh, ServiceFailureIsRaisedAndKeepsTheSavedLogin) {
  server().control({{"refresh", {{"status", 500}}}});
  service_->save_tokens(tokens("SECRET-access-1", "SECRET-refresh-1"));
  try {
    service_->force_refresh_token(server().base_url(), "vornik-cli");
    ADD_FAILURE() << "refresh succeeded";
  } catch (const oauth::LoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("token refresh failed: HTTP 500"));
    expect_no_secret(e);
  }
  // The failed refresh must leave the saved login untouched.
  EXPECT_EQ(service_->load_saved_tokens()->access_token, "SECRET-access-1");
}

}  // namespace
}  // namespace vornik::testing
