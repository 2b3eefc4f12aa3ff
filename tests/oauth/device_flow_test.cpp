/*
 * Drives the device-code login of the service against the fixture's scripted server, which is told
 * through control() how to answer the code request and each token poll. The fixture's login()
 * records each URL and user code the service shows, and each poll answer handed to the display
 * callback. Tests check the waits the service requests (sleeps_), the requests the server saw, the
 * error text of LoginError, and whether tokens were saved.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "oauth_test_support.hpp"

namespace vornik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Tokens the scripted server issues on a successful poll. The "SECRET-" prefix lets
// expect_no_secret spot a leak in error text.
const Json ISSUED = {{"access_token", "SECRET-access-1"}, {"refresh_token", "SECRET-refresh-1"}, {"expires_in", 1800}};

class DeviceFlow : public OAuthTest {
 protected:
  oauth::LoginResult login(std::string client_id = "vornik-cli") {
    return service_->run_login_flow(
        server().base_url() + "/ ", client_id,
        [this](const std::string& url, const std::string& user_code) {
          urls_.push_back(url);
          codes_.push_back(user_code);
        },
        [this](const Json& response) { polls_.push_back(response); });
  }

  std::vector<std::string> urls_;
  std::vector<std::string> codes_;
  std::vector<Json> polls_;
};

TEST_F(DeviceFlow, SucceedsAfterPendingPollsAndSavesTheLogin) {
  server().control({{"device", {{"interval", 1}}}, {"polls", {"pending", "pending", "ok"}}, {"issue", ISSUED}});

  const oauth::LoginResult result = login();

  ASSERT_EQ(urls_.size(), 1u);
  EXPECT_EQ(urls_[0], server().base_url() + "/device?user_code=ABCD-EFGH");
  // With interval 1, one wait precedes each of the three polls.
  EXPECT_THAT(sleeps_, ElementsAre(1, 1, 1));
  ASSERT_EQ(polls_.size(), 3u);
  EXPECT_EQ(polls_[0]["error"], "authorization_pending");
  // The display callback sees the success answer with its tokens masked.
  EXPECT_EQ(polls_[2]["access_token"], "***");
  EXPECT_EQ(polls_[2]["refresh_token"], "***");

  const oauth::OAuthTokens& t = result.tokens;
  EXPECT_EQ(t.access_token, "SECRET-access-1");
  EXPECT_EQ(t.refresh_token, "SECRET-refresh-1");
  EXPECT_EQ(t.expires_in, 1800);
  // saved_at comes from the fixture's now_, so the saved login's age is fixed.
  EXPECT_EQ(t.saved_at, now_);
  EXPECT_EQ(t.oauth_base_url, server().base_url());
  EXPECT_EQ(t.client_id, "vornik-cli");

  const auto saved = service_->load_saved_tokens();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, "SECRET-access-1");
  EXPECT_EQ(saved->refresh_token, "SECRET-refresh-1");
  EXPECT_EQ(service_->get_valid_token(server().base_url(), "vornik-cli"), "SECRET-access-1");

  const auto requests = server().requests();
  // One device-code request plus one token request for each of the three polls.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/oauth/device/code");
  EXPECT_EQ(requests[0]["form"], Json({{"client_id", "vornik-cli"}}));
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["path"], "/oauth/token");
    EXPECT_EQ(requests[i]["form"]["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(requests[i]["form"]["device_code"], "device-code-1");
    EXPECT_EQ(requests[i]["form"]["client_id"], "vornik-cli");
  }
}

// The address that carries the code is handed over alone; the bare one comes with the code the
// user must type there, and without a code the login could never be approved.
TEST_F(DeviceFlow, BareVerificationUriComesWithTheUserCode) {
  // With "complete" false the server sends only the bare verification address, so the code must be
  // shown alongside it.
  server().control({{"device", {{"complete", false}}}, {"issue", ISSUED}});
  login();
  ASSERT_EQ(urls_.size(), 1u);
  EXPECT_THAT(urls_[0], EndsWith("/device"));
  EXPECT_EQ(codes_, std::vector<std::string>{"ABCD-EFGH"});

  urls_.clear();
  codes_.clear();
  server().control({{"issue", ISSUED}});
  login();
  EXPECT_THAT(urls_, ElementsAre(EndsWith("/device?user_code=ABCD-EFGH")));
  // The address that already carries the code comes with an empty user code.
  EXPECT_EQ(codes_, std::vector<std::string>{""});

  urls_.clear();
  server().control({{"device", {{"raw", R"({"device_code": "d-1", "verification_uri": "https://x.test/device"})"}}}});
  try {
    login();
    ADD_FAILURE() << "login succeeded";
  } catch (const oauth::LoginError& e) {
    EXPECT_STREQ(e.what(), "device authorization failed: the answer has no user_code");
  }
  // The answer is rejected before the display callback runs, so nothing was shown.
  EXPECT_TRUE(urls_.empty());
}

TEST_F(DeviceFlow, SlowDownLengthensEveryLaterWait) {
  server().control({{"device", {{"interval", 1}}}, {"polls", {"slow_down", "pending", "ok"}}, {"issue", ISSUED}});
  login();
  // slow_down adds 5 seconds to the interval for good: 1 + 5 = 6 for every later wait.
  EXPECT_THAT(sleeps_, ElementsAre(1, 6, 6));
}

TEST_F(DeviceFlow, FailuresRaiseLoginErrorAndSaveNothing) {
  struct Case {
    const char* name;
    Json control;
    const char* client_id;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"denied", {{"polls", {"pending", "denied"}}}, "vornik-cli", "login failed: access was denied"},
      {"expired", {{"polls", {"expired"}}}, "vornik-cli", "login failed: the login code expired"},
      {"deadline", {{"device", {{"interval", 2}, {"expires_in", 5}}}, {"polls", {"pending"}}}, "vornik-cli",
       "login failed: the login code expired"},
      {"poll error", {{"polls", {"pending", 500}}}, "vornik-cli", "login failed: HTTP 500"},
      {"device code refused", {{"device", {{"status", 503}}}}, "vornik-cli", "device authorization failed: HTTP 503"},
      {"unknown client", Json::object(), "other-client", "device authorization failed: HTTP 400 (invalid_client)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json control = c.control;
    // Every case would issue tokens if asked, so a failure can only come from the scripted
    // refusal.
    control["issue"] = ISSUED;
    server().control(control);
    try {
      login(c.client_id);
      ADD_FAILURE() << "login succeeded";
    } catch (const oauth::LoginError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
      expect_no_secret(e);
    }
    // No failing path may leave a tokens file behind.
    EXPECT_FALSE(fs::exists(tokens_file()));
  }
}

TEST_F(DeviceFlow, DeadlineStopsPollingOnceTheCodeExpires) {
  server().control({{"device", {{"interval", 2}, {"expires_in", 5}}}, {"polls", {"pending"}}});
  EXPECT_THROW(login(), oauth::LoginError);
  // Polls at 2 and 4 seconds; the wait to 6 seconds passes the deadline.
  EXPECT_EQ(server().requests().size(), 3u);
}

TEST_F(DeviceFlow, TimesThatAreNoFiniteNumberGetTheDefaults) {
  // An endless interval would never poll: the default of 5 seconds instead.
  server().control({{"device", {{"interval", "inf"}}}, {"issue", ISSUED}});
  login();
  EXPECT_THAT(sleeps_, ElementsAre(5));

  // No interval at all, or one of zero or less, would poll without a pause: the default too.
  for (const Json& interval : {Json(0), Json(-1), Json("0")}) {
    sleeps_.clear();
    server().control({{"device", {{"interval", interval}}}, {"polls", {"pending", "ok"}}, {"issue", ISSUED}});
    login();
    // A string "0" is treated like the numbers: no usable interval, so the default of 5.
    EXPECT_THAT(sleeps_, ElementsAre(5, 5)) << interval.dump();
  }

  // An endless code would be polled for ever: the default lifetime of 900 seconds instead, so
  // the polls at 400 and 800 seconds are the last, and the last wait ends with the code.
  sleeps_.clear();
  server().control({{"device", {{"interval", 400}, {"expires_in", "1e999"}}},
                    {"polls", {"pending", "pending", "pending", "ok"}},
                    {"issue", ISSUED}});
  try {
    login();
    ADD_FAILURE() << "login succeeded after the code expired";
  } catch (const oauth::LoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the login code expired"));
  }
  // Waits of 400, 400 and then 100 end at the 900-second default life, where the login fails
  // instead of polling again.
  EXPECT_THAT(sleeps_, ElementsAre(400, 400, 100));
}

// An interval past any sane wait (1e300 s would overflow the sleep into no wait at all) gets
// the default, and no wait lasts past the code's end.
TEST_F(DeviceFlow, WaitsAreBoundedByASaneIntervalAndTheCodesLife) {
  struct Case {
    const char* label;
    double interval, lifetime;
    std::vector<double> sleeps;
    bool issued;
  };
  // A 1e300 interval falls back to 5. Waits are cut at the code's end: 86400 becomes 3, and 10, 10
  // then 5 reach 25.
  const Case cases[] = {
      {"huge interval", 1e300, 60, {5}, true},
      {"a day's interval, a short code", 86400, 3, {3}, false},
      {"interval past the code", 10, 25, {10, 10, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sleeps_.clear();
    server().control({{"device", {{"interval", c.interval}, {"expires_in", c.lifetime}}},
                      {"polls", c.issued ? Json::array({"ok"}) : Json::array({"pending", "pending", "pending"})},
                      {"issue", ISSUED}});
    bool issued = true;
    try {
      login();
    } catch (const oauth::LoginError& e) {
      issued = false;
      EXPECT_THAT(e.what(), HasSubstr("the login code expired"));
    }
    EXPECT_EQ(issued, c.issued);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(DeviceFlow, OpensTheBrowserWithTheUrlAsOneArgument) {
  // A stand-in opener on PATH records the arguments it was given.
  const fs::path bin = dir_ / "bin";
  const fs::path record = dir_ / "opened.txt";
  fs::create_directory(bin);
  // The script writes to a temporary file and renames it, so the test never reads a half-written
  // record.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
                                  << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env().set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  // Unset so the service takes its browser-opening path.
  env().unset("VORNIK_NO_BROWSER");
  server().control({{"issue", ISSUED}});

  login();

  // The opener may finish after login() returns, so poll for up to 200 * 50 ms = 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(record);
  std::string count, url;
  std::getline(in, count);
  std::getline(in, url);
  // An argument count of 1 shows the URL with its query reached the opener as one argument.
  EXPECT_EQ(count, "1");
  EXPECT_EQ(url, server().base_url() + "/device?user_code=ABCD-EFGH");
}

TEST_F(DeviceFlow, MissingBaseUrlNamesTheSetting) {
  try {
    // After trimming, " / " leaves no base URL, which fails before any request; the display
    // callback may be null here.
    service_->run_login_flow(" / ", "vornik-cli", nullptr);
    ADD_FAILURE() << "login succeeded";
  } catch (const oauth::LoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("VORNIK_OAUTH_BASE_URL"));
  }
}

}  // namespace
}  // namespace vornik::testing
