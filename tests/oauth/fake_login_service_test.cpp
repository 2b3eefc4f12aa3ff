/*
 * Checks that FakeLoginService mirrors the real login service's rules for saved tokens, forced
 * refresh and token lookups, using its public members as the script: saved, refresh_answers,
 * force_refresh_error, user_ids, accounts and rejected_account_tokens.
 */
#include <fake_login_service.hpp>

#include <gtest/gtest.h>

namespace vornik::oauth {
namespace {

OAuthTokens login(std::string access, std::string refresh, double saved_at) {
  // A login that lasts 3600 seconds from saved_at.
  return {std::move(access), std::move(refresh), 3600, saved_at, "https://login.test", "vornik-cli"};
}

// The double is only worth having if it keeps the real service's rules.
TEST(FakeLoginService, ForcedRefreshFollowsTheRealRules) {
  FakeLoginService fake;
  EXPECT_EQ(fake.force_refresh_token("https://login.test", "vornik-cli"), std::nullopt);

  // Saved 7200 seconds ago with a 3600-second life, so expired.
  fake.saved = login("old", "refresh-1", fake.now - 7200);
  EXPECT_EQ(fake.get_valid_token("https://login.test", "vornik-cli"), std::nullopt);
  EXPECT_EQ(fake.force_refresh_token("https://login.test", "vornik-cli"), std::nullopt) << "refused refresh token";

  fake.refresh_answers["refresh-1"] = login("new", "refresh-2", fake.now);
  // A different base URL does not match the saved login, while a trailing slash still matches.
  EXPECT_EQ(fake.force_refresh_token("https://other.test", "vornik-cli"), std::nullopt);
  EXPECT_EQ(fake.force_refresh_token("https://login.test/", "vornik-cli"), "new");
  // A successful refresh replaces the saved login, so the new token is now valid.
  EXPECT_EQ(fake.get_valid_token("https://login.test", "vornik-cli"), "new");

  fake.force_refresh_error = "token refresh failed: HTTP 503";
  EXPECT_THROW(fake.force_refresh_token("https://login.test", "vornik-cli"), LoginServiceError);
}

TEST(FakeLoginService, LookupsRejectUnknownTokens) {
  FakeLoginService fake;
  fake.user_ids["tok"] = "alice";
  fake.accounts["alice"] = {{"plan", "pro"}};
  fake.rejected_account_tokens.insert("bad");
  EXPECT_EQ(fake.fetch_user_id_from_token("", "tok"), "alice");
  EXPECT_THROW(fake.fetch_user_id_from_token("", "bad"), InvalidTokenError);
  EXPECT_EQ(fake.fetch_harbrook_account("", "alice", std::nullopt), Json({{"plan", "pro"}}));
  // An unknown user gives a JSON null rather than an error.
  EXPECT_EQ(fake.fetch_harbrook_account("", "bob", "tok"), Json(nullptr));
  EXPECT_THROW(fake.fetch_harbrook_account("", "alice", "bad"), InvalidTokenError);
}

}  // namespace
}  // namespace vornik::oauth
