/*
 * Tests two lookups against the fixture login service: the user-info call, which maps a bearer
 * token to a user id, and the account call, which takes a user id and an optional token. Each case
 * writes the fixture's reply into its control file and runs the call through outcome_of. It then
 * reads the fixture's request log to check the path, query and authorization header that were
 * sent. outcome_of also checks that every caught error's text carries no token.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "oauth_test_support.hpp"

namespace vornik::testing {
namespace {

using ::testing::HasSubstr;

// The three ways a lookup can end that the tests tell apart.
enum class Outcome { Value, InvalidToken, Failure };

// Runs `call` and sorts its end into the three outcomes callers tell apart.
template <class F>
Outcome outcome_of(F&& call) {
  // Handlers are tried in order, so an InvalidTokenError counts as InvalidToken even where it
  // would also match the LoginError handler; any other exception type escapes and fails the test.
  try {
    call();
    return Outcome::Value;
  } catch (const oauth::InvalidTokenError& e) {
    expect_no_secret(e);
    return Outcome::InvalidToken;
  } catch (const oauth::LoginError& e) {
    expect_no_secret(e);
    return Outcome::Failure;
  }
}

class UserInfo : public OAuthTest {};

TEST_F(UserInfo, MapsTheAnswerAndTheStatus) {
  struct Case {
    const char* name;
    Json control;
    std::string token;
    Outcome outcome;
    std::optional<std::string> user_id;
  };
  // SECRET-b is a known token whose answer names no user, so the call returns no user id rather
  // than raising; SECRET-c is absent from the map and is rejected.
  const Json tokens = {{"SECRET-a", "alice"}, {"SECRET-b", nullptr}};
  const std::vector<Case> cases = {
      {"known token", {{"tokens", tokens}}, "SECRET-a", Outcome::Value, "alice"},
      {"no user named", {{"tokens", tokens}}, "SECRET-b", Outcome::Value, std::nullopt},
      {"unknown token", {{"tokens", tokens}}, "SECRET-c", Outcome::InvalidToken, std::nullopt},
      {"forbidden", {{"status", 403}}, "SECRET-a", Outcome::InvalidToken, std::nullopt},
      {"service error", {{"status", 500}}, "SECRET-a", Outcome::Failure, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole control file, so no reply setting carries over from the case
    // before.
    server().control({{"userinfo", c.control}});
    // Starts empty and stays empty when the call throws, which is why every error case expects
    // std::nullopt.
    std::optional<std::string> user_id;
    EXPECT_EQ(outcome_of([&] { user_id = service_->fetch_user_id_from_token(server().base_url(), c.token); }),
              c.outcome);
    EXPECT_EQ(user_id, c.user_id);
    // The request log grows across cases, so back() is the request this case just made.
    const Json last = server().requests().back();
    EXPECT_EQ(last["path"], "/oauth/userinfo");
    EXPECT_EQ(last["authorization"], "Bearer " + c.token);
  }
}

class Account : public OAuthTest {};

TEST_F(Account, MapsTheAnswerAndTheStatus) {
  // A user id that must survive URL encoding whole.
  const std::string odd_user = "a b&c=d/é?#";
  const Json users = {{odd_user, {{"plan", "pro"}}}};
  struct Case {
    const char* name;
    Json control;
    std::string user_id;
    std::optional<std::string> token;
    Outcome outcome;
    Json account;
  };
  // In "no account" the user is not in the map, so the call returns a null account rather than an
  // error.
  const std::vector<Case> cases = {
      {"with token", {{"users", users}, {"tokens", {"SECRET-a"}}}, odd_user, "SECRET-a", Outcome::Value,
       {{"plan", "pro"}}},
      {"without token", {{"users", users}, {"tokens", {"SECRET-a"}}}, odd_user, std::nullopt, Outcome::Value,
       {{"plan", "pro"}}},
      {"no account", {{"users", users}}, "bob", "SECRET-a", Outcome::Value, nullptr},
      {"rejected token", {{"users", users}, {"tokens", {"SECRET-a"}}}, odd_user, "SECRET-b", Outcome::InvalidToken,
       nullptr},
      {"forbidden", {{"status", 403}}, odd_user, "SECRET-a", Outcome::InvalidToken, nullptr},
      {"service error", {{"status", 502}}, odd_user, "SECRET-a", Outcome::Failure, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().control({{"account", c.control}});
    // The account is checked only when a value is expected, since a throwing call leaves this
    // placeholder.
    Json account = "untouched";
    EXPECT_EQ(outcome_of([&] { account = service_->fetch_harbrook_account(server().base_url(), c.user_id, c.token); }),
              c.outcome);
    if (c.outcome == Outcome::Value) {
      EXPECT_EQ(account, c.account);
    }
    const Json last = server().requests().back();
    EXPECT_EQ(last["path"], "/api/account");
    EXPECT_EQ(last["query"], Json({{"user_id", c.user_id}}));
    // Without a token no authorization header is sent, and the fixture logs that as null.
    EXPECT_EQ(last["authorization"], c.token ? Json("Bearer " + *c.token) : Json(nullptr));
  }
}

// The HTTP status must appear in the error text so a user can tell a service outage from a refused
// token.
TEST_F(Account, StatusIsNamedInTheError) {
  server().control({{"account", {{"status", 502}}}});
  try {
    service_->fetch_harbrook_account(server().base_url(), "alice", "SECRET-a");
    ADD_FAILURE() << "lookup succeeded";
  } catch (const oauth::LoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("account lookup failed: HTTP 502"));
  }
}

}  // namespace
}  // namespace vornik::testing
