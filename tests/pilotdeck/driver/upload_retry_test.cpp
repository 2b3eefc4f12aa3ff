// The run's token refresh (never swapping a caller's token) and the upload retry after an
// authentication failure.
#include <atomic>
#include <future>

#include <boost/asio/detached.hpp>

#include "driver/turn.hpp"
#include "driver_test_support.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {
namespace {

using cargate::AttachmentRecord;
using cargate::LocalAttachment;
using cargate::UploadSettings;

struct UploadRetry : ::testing::Test {
  UploadRetry() {
    login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, login.now, login.base_url, login.client_id};
    login.refresh_answers["saved-refresh"] =
        oauth::OAuthTokens{"new-access", "new-refresh", 3600, login.now, login.base_url, login.client_id};
    cfg.file_api_url = "http://files.test";
    cfg.user_id = "alice";
    cfg.config_payload = {{"user_token", "saved-access"}};
    credentials.set("saved-access", TokenOrigin::SavedLogin);
    // The client hears of a new token through its own interface.
    credentials.on_refresh([this](const std::string& token) { client.set_user_token(token); });
  }

  // An upload that fails with the given texts in turn, then succeeds.
  UploadFunction upload_failing(std::vector<std::string> failures) {
    auto queue = std::make_shared<std::vector<std::string>>(std::move(failures));
    auto tokens = seen_tokens;
    return [queue, tokens](boost::asio::thread_pool&, UploadSettings settings,
                           std::vector<LocalAttachment> list) -> boost::asio::awaitable<std::vector<AttachmentRecord>> {
      tokens->push_back(settings.token.value_or(""));
      if (!queue->empty()) {
        std::string text = queue->front();
        queue->erase(queue->begin());
        throw cargate::UploadError(text);
      }
      std::vector<AttachmentRecord> out;
      for (auto& a : list) out.push_back({{"file_path", "up/" + a.path}, {"type", "file"}, {"description", ""}});
      co_return out;
    };
  }

  std::vector<AttachmentRecord> run(UploadFunction upload) {
    std::vector<LocalAttachment> list{{"a"}, {"b"}, {"c"}};
    return testing::run_to_end(
        io, upload_attachments_with_auth_retry(std::move(upload), pool, credentials, cfg, "t-1", list, false));
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  oauth::FakeLoginService login;
  Credentials credentials{login, login.base_url, login.client_id};
  RuntimeDefaults cfg;
  std::shared_ptr<wirelet::WireletConfig> client_config =
      std::make_shared<wirelet::WireletConfig>("ws://agent.test", "alice", "saved-access");
  wirelet::AgentWsV3Client client{io.get_executor(), client_config};
  std::shared_ptr<std::vector<std::string>> seen_tokens = std::make_shared<std::vector<std::string>>();
};

TEST_F(UploadRetry, AuthFailureRefreshesOnceAndUploadsEverythingAgain) {
  auto records = run(upload_failing({"upload failed: HTTP 401 unauthorized"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(*seen_tokens, (std::vector<std::string>{"saved-access", "new-access"}));
  EXPECT_EQ(credentials.token(), "new-access");
  EXPECT_EQ(client_config->user_token, "new-access");
  EXPECT_EQ(cfg.config_payload["user_token"], "saved-access");  // the query settings keep theirs
}

TEST_F(UploadRetry, OtherFailuresPassOnWithoutARefresh) {
  EXPECT_THROW(run(upload_failing({"upload timed out"})), cargate::UploadError);
  EXPECT_EQ(seen_tokens->size(), 1u);
  EXPECT_TRUE(std::find(login.calls.begin(), login.calls.end(), "force_refresh_token") == login.calls.end());
}

TEST_F(UploadRetry, NoOAuthSettingsMeansNoRefresh) {
  Credentials unconfigured{login, login.base_url, ""};
  unconfigured.set("saved-access", TokenOrigin::SavedLogin);
  std::vector<LocalAttachment> list{{"a"}};
  EXPECT_THROW(testing::run_to_end(io, upload_attachments_with_auth_retry(upload_failing({"HTTP 401"}), pool,
                                                                          unconfigured, cfg, "t-1", list, false)),
               cargate::UploadError);
  EXPECT_EQ(unconfigured.token(), "saved-access");
  EXPECT_TRUE(login.calls.empty());
}

TEST_F(UploadRetry, SecondFailureEndsItAndTheNewTokenStays) {
  try {
    run(upload_failing({"HTTP 401", "HTTP 401 again"}));
    FAIL() << "no failure";
  } catch (const cargate::UploadError& e) {
    EXPECT_STREQ(e.what(), "HTTP 401 again");
  }
  EXPECT_EQ(seen_tokens->size(), 2u);
  EXPECT_EQ(credentials.token(), "new-access");
}

TEST_F(UploadRetry, AGivenTokenIsNeverSwappedForTheSavedLogin) {
  credentials.set("caller-token", TokenOrigin::Option);
  EXPECT_THROW(run(upload_failing({"HTTP 401"})), cargate::UploadError);
  EXPECT_EQ(credentials.token(), "caller-token");
  EXPECT_EQ(client_config->user_token, "saved-access");
}

// Another run renews the saved login while this one works: a run whose token came from the
// saved login takes a newer valid token there as it is, else refreshes with the saved refresh
// token; a caller's token is never swapped.
TEST_F(UploadRetry, SavedLoginRenewedByAnotherRunIsUsed) {
  struct Case {
    const char* name;
    TokenOrigin origin;
    bool renewed_still_valid;
    std::optional<std::string> second_token;  // absent: no second upload
    bool forced_refresh;
  };
  const std::vector<Case> cases = {
      {"newer valid token taken as is", TokenOrigin::SavedLogin, true, "other-access", false},
      {"newer expired one refreshed with its refresh token", TokenOrigin::SavedLogin, false, "renewed-access", true},
      {"browser login of this run", TokenOrigin::BrowserLogin, true, "other-access", false},
      {"caller's token that was the saved one", TokenOrigin::Option, true, std::nullopt, false},
      {"caller's token from the environment", TokenOrigin::Environment, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials.set("saved-access", c.origin);
    login.calls.clear();
    seen_tokens->clear();
    const double saved_at = c.renewed_still_valid ? login.now : login.now - 7200;
    login.saved = oauth::OAuthTokens{"other-access", "other-refresh", 3600, saved_at, login.base_url, login.client_id};
    login.refresh_answers["other-refresh"] =
        oauth::OAuthTokens{"renewed-access", "renewed-refresh", 3600, login.now, login.base_url, login.client_id};

    if (c.second_token) {
      EXPECT_EQ(run(upload_failing({"Upload failed (401): token expired"})).size(), 3u);
      EXPECT_EQ(*seen_tokens, (std::vector<std::string>{"saved-access", *c.second_token}));
      EXPECT_EQ(credentials.token(), *c.second_token);
      EXPECT_EQ(client_config->user_token, *c.second_token);
    } else {
      EXPECT_THROW(run(upload_failing({"Upload failed (401): token expired"})), cargate::UploadError);
      EXPECT_EQ(credentials.token(), "saved-access");
    }
    EXPECT_EQ(std::count(login.calls.begin(), login.calls.end(), "force_refresh_token"), c.forced_refresh ? 1 : 0);
  }
}

// A login service that answers a refresh only once the test lets it.
struct HeldLogin : oauth::FakeLoginService {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> refreshes{0};
  std::atomic<bool> answered_in_time{false};
  std::optional<std::string> force_refresh_token(const std::string& base, const std::string& client) override {
    ++refreshes;
    answered_in_time = released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return FakeLoginService::force_refresh_token(base, client);
  }
};

// The refresh runs off the loop: the loop stays live (here: the timer that lets the login
// service answer fires during the refresh), and two refreshes asked at once make one call.
TEST(CredentialsOffLoop, TheLoopStaysLiveAndConcurrentRefreshesShareOne) {
  HeldLogin login;
  login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, login.now, login.base_url, login.client_id};
  login.refresh_answers["saved-refresh"] =
      oauth::OAuthTokens{"new-access", "new-refresh", 3600, login.now, login.base_url, login.client_id};
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  Credentials credentials{login, login.base_url, login.client_id};
  credentials.set("saved-access", TokenOrigin::SavedLogin);
  credentials.refresh_on(pool);

  std::vector<std::optional<std::string>> got;
  auto refresh = [&]() -> boost::asio::awaitable<void> { got.push_back(co_await credentials.refresh_off_loop()); };
  auto let_it_answer = [&]() -> boost::asio::awaitable<void> {
    co_await vornik::async::sleep_for(std::chrono::milliseconds(200));
    login.release.set_value();
  };
  boost::asio::co_spawn(io, refresh(), boost::asio::detached);
  boost::asio::co_spawn(io, refresh(), boost::asio::detached);
  boost::asio::co_spawn(io, let_it_answer(), boost::asio::detached);
  io.run();
  pool.join();

  EXPECT_TRUE(login.answered_in_time);
  EXPECT_EQ(login.refreshes, 1);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"new-access", "new-access"}));
  EXPECT_EQ(credentials.token(), "new-access");
}

TEST(CredentialsPolicy, OnlyTheSavedLoginsOwnOrAConfiguredObjectIsRefreshed) {
  oauth::FakeLoginService login;
  login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, login.now, login.base_url, login.client_id};
  login.refresh_answers["saved-refresh"] =
      oauth::OAuthTokens{"new-access", "new-refresh", 3600, login.now, login.base_url, login.client_id};
  login.refresh_answers["cfg-refresh"] =
      oauth::OAuthTokens{"cfg-new", "", 3600, login.now, login.base_url, login.client_id};

  Credentials none{login, login.base_url, login.client_id};
  login.saved->saved_at = login.now - 7200;  // expired: refreshed with its own refresh token
  EXPECT_EQ(none.refresh(), "new-access");  // a run without a token may use the saved login
  EXPECT_EQ(none.origin(), TokenOrigin::SavedLogin);

  Credentials caller{login, login.base_url, login.client_id};
  caller.set("caller", TokenOrigin::Environment);
  EXPECT_FALSE(caller.refresh());

  // An object kept in memory only (a valid saved login was there at start-up) leaves it alone.
  Credentials kept{login, login.base_url, login.client_id};
  kept.set("cfg-old", TokenOrigin::ConfiguredToken,
           oauth::OAuthTokens{"cfg-old", "cfg-refresh", 3600, login.now, login.base_url, login.client_id}, false);
  const std::optional<oauth::OAuthTokens> before = login.saved;
  EXPECT_EQ(kept.refresh(), "cfg-new");
  ASSERT_TRUE(login.saved);
  EXPECT_EQ(login.saved->access_token, before->access_token);

  Credentials configured{login, login.base_url, login.client_id};
  configured.set("cfg-old", TokenOrigin::ConfiguredToken,
                 oauth::OAuthTokens{"cfg-old", "cfg-refresh", 3600, login.now, login.base_url, login.client_id}, true);
  // Every secret of the run, for masking printed text: its token, the configured refresh
  // token and the saved login's tokens.
  std::vector<std::string> secrets = configured.secrets();
  for (const char* s : {"cfg-old", "cfg-refresh", "new-access", "new-refresh"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;

  EXPECT_EQ(configured.refresh(), "cfg-new");
  ASSERT_TRUE(configured.configured_tokens());
  EXPECT_EQ(configured.configured_tokens()->refresh_token, "cfg-refresh");  // kept when none came back
  EXPECT_EQ(configured.origin(), TokenOrigin::ConfiguredToken);
  // The renewed object is the saved login now.
  ASSERT_TRUE(login.saved);
  EXPECT_EQ(login.saved->access_token, "cfg-new");
  EXPECT_EQ(login.saved->refresh_token, "cfg-refresh");
  secrets = configured.secrets();
  for (const char* s : {"cfg-new", "cfg-refresh"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
}

// Every report masks the secrets; reading the saved login for each one would hit the disk
// every time and could see a half-written file.
TEST(CredentialsPolicy, SecretsAreHeldNotReadForEveryReport) {
  oauth::FakeLoginService login;
  login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, login.now, login.base_url, login.client_id};
  Credentials credentials{login, login.base_url, login.client_id};
  credentials.set("caller-token", TokenOrigin::Option);
  login.calls.clear();
  for (int report = 0; report < 3; ++report) {
    std::vector<std::string> secrets = credentials.secrets();
    for (const char* s : {"caller-token", "saved-access", "saved-refresh"})
      EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
  }
  EXPECT_EQ(std::count(login.calls.begin(), login.calls.end(), "load_saved_tokens"), 1);
}

// What the run sent stays secret after a refresh: queries go on carrying the first token
// (in the query settings), and the agent may repeat it.
TEST(CredentialsPolicy, TokensTheRunSentStaySecretsAfterARefresh) {
  oauth::FakeLoginService login;
  login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, login.now, login.base_url, login.client_id};
  login.refresh_answers["saved-refresh"] =
      oauth::OAuthTokens{"new-access", "new-refresh", 3600, login.now, login.base_url, login.client_id};
  RuntimeDefaults cfg;
  cfg.oauth_base_url = login.base_url;
  cfg.oauth_client_id = login.client_id;
  cfg.token = "saved-access";
  cfg.token_origin = TokenOrigin::SavedLogin;
  cfg.config_payload = {{"user_token", "payload-token"}};
  Credentials credentials = credentials_for(cfg, login);
  EXPECT_EQ(credentials.refresh(), "new-access");
  std::vector<std::string> secrets = credentials.secrets();
  for (const char* s : {"saved-access", "new-access", "new-refresh", "payload-token"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
}

}  // namespace
}  // namespace vornik::pilotdeck
