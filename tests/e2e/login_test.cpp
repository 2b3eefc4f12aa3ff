// The login and logout commands end to end against the fixture login service.
#include "e2e_support.hpp"

namespace e2e {
namespace {

TEST(Logout, RemovesTheSavedLoginOrSaysThereIsNone) {
  World world;
  world.start_login();
  RunResult none = world.run({"logout"});
  ASSERT_EQ(none.status, 0) << none.all();
  EXPECT_NE(none.out.find("No saved tokens found \u2014 already logged out."), std::string::npos) << none.out;

  world.save_login("access-1", "refresh-1");
  RunResult removed = world.run({"logout"});
  ASSERT_EQ(removed.status, 0) << removed.all();
  EXPECT_NE(removed.out.find("Logged out successfully. Saved tokens have been removed."), std::string::npos);
  EXPECT_FALSE(fs::exists(world.home() / ".vornik" / "oauth_tokens.json"));
}

TEST(Login, ValidSavedLoginIsReported) {
  World world;
  world.start_login({{"userinfo", {{"tokens", {{"access-1", "alice"}}}}}});
  world.save_login("access-1", "refresh-1");
  RunResult r = world.run({"login"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Already logged in.  user_id=alice"), std::string::npos) << r.out;
  expect_no_secret(r, {"access-1", "refresh-1"});
}

// An expired saved login with a good refresh token is renewed at start-up: the run goes on as
// its user (no "Missing user identity", no browser), and the renewed login is saved.
TEST(SavedLogin, ExpiredOneIsRenewedAtStartUp) {
  World world;
  world.start_login({{"refresh", {{"accept", {"refresh-1"}}}}, {"userinfo", {{"tokens", {{"access-2", "alice"}}}}}});
  std::string url = world.start_agent();
  world.save_login("access-1", "refresh-1", 7200);
  RunResult r = world.run({"--url", url, "--query", "hello"});
  ASSERT_EQ(r.status, 0) << r.all();
  expect_no_secret(r, {"access-1", "refresh-1", "access-2", "refresh-2"});
  const Json saved = Json::parse(read_file(world.home() / ".vornik" / "oauth_tokens.json"));
  EXPECT_EQ(saved["access_token"], "access-2");
  EXPECT_EQ(saved["refresh_token"], "refresh-2");
  ASSERT_EQ(world.agent_connects().size(), 1u);
  EXPECT_NE(world.agent_connects()[0].dump().find("access-2"), std::string::npos);
}

TEST(Login, DeviceLoginPrintsTheAddressAndMasksPollResponses) {
  World world;
  world.start_login({{"polls", {"pending", "ok"}},
                     {"issue", {{"access_token", "fresh-access"}, {"refresh_token", "fresh-refresh"}, {"expires_in", 3600}}},
                     {"userinfo", {{"tokens", {{"fresh-access", "bob"}}}}}});
  RunResult r = world.run({"--debug", "login"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Opening browser for login\u2026"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("If the browser did not open, copy this URL:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("poll response: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Login successful!  user_id=bob"), std::string::npos) << r.out;
  expect_no_secret(r, {"fresh-access", "fresh-refresh"});
}

// Without an address that carries the code, the code to type follows the bare address; a
// denied login says so once.
TEST(Login, BareAddressShowsTheCodeAndADeniedLoginSaysSoOnce) {
  World world;
  world.start_login({{"device", {{"complete", false}, {"user_code", "WXYZ-1234"}}}, {"polls", {"pending", "denied"}}});
  RunResult r = world.run({"login"});
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("/device\nThen enter the code: WXYZ-1234\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Login failed: access was denied\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("failed: login failed"), std::string::npos) << r.out;
}

// At start-up a login service that answers with a 5xx status is reported like one that cannot
// be reached, not as a fault of the command line; nothing is connected.
TEST(SavedLogin, FailingLoginServiceAtStartUpIsNamed) {
  for (const Json& control : {Json{{"userinfo", {{"status", 500}}}}, Json{{"userinfo", {{"status", 503}}}},
                              Json{{"userinfo", {{"raw", "<html>proxy error</html>"}}}}}) {
    SCOPED_TRACE(control.dump());
    World world;
    world.start_login(control);
    std::string url = world.start_agent();
    RunResult r = world.run({"--url", url, "--token", "access-1", "--query", "hello"});
    ASSERT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.all().find("Error: Failed to reach the login service.\n"
                           "Hint: Check VORNIK_OAUTH_BASE_URL and confirm the login service is reachable.\n"
                           "Detail: user lookup failed: "),
              std::string::npos)
        << r.all();
    EXPECT_EQ(r.all().find("CLI invocation failed"), std::string::npos) << r.all();
    EXPECT_TRUE(world.agent_connects().empty());
  }
}

TEST(Login, FailedDeviceLoginEndsWithStatusOne) {
  World world;
  world.start_login({{"device", {{"status", 400}, {"error", "invalid_client"}}}});
  RunResult r = world.run({"login"});
  ASSERT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("Login failed: "), std::string::npos) << r.all();
}

}  // namespace
}  // namespace e2e
