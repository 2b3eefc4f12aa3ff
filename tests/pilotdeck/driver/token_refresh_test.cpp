// Token refresh after start-up and the upload retry after an authentication failure.
#include "driver/token_refresh.hpp"
#include "driver_test_support.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {
namespace {

using cargate::AttachmentRecord;
using cargate::LocalAttachment;
using cargate::UploadSettings;

// Fixture with a saved login whose refresh token "saved-refresh" the fake service renews to
// "new-access". The run defaults carry that same saved token, marked as coming from the saved
// login, which is what lets an authentication failure trigger a refresh.
struct UploadRetry : ::testing::Test {
  UploadRetry() {
    login.saved = oauth::OAuthTokens{"saved-access", "saved-refresh", 3600, login.now, login.base_url, login.client_id};
    login.refresh_answers["saved-refresh"] =
        oauth::OAuthTokens{"new-access", "new-refresh", 3600, login.now, login.base_url, login.client_id};
    cfg.file_api_url = "http://files.test";
    cfg.user_id = "alice";
    cfg.token = "saved-access";
    cfg.token_origin = TokenOrigin::SavedLogin;
    cfg.oauth_base_url = login.base_url;
    cfg.oauth_client_id = login.client_id;
    cfg.config_payload = {{"user_token", "saved-access"}};
  }

  // An upload that fails with the given texts in turn, then succeeds.
  UploadFunction upload_failing(std::vector<std::string> failures) {
    // Shared, so every call of the returned upload, retry included, pops from one list: the first
    // call gets the first failure text, the next call the second, and once the list is empty the
    // call succeeds.
    auto queue = std::make_shared<std::vector<std::string>>(std::move(failures));
    auto tokens = seen_tokens;
    return [queue, tokens](boost::asio::thread_pool&, UploadSettings settings,
                           std::vector<LocalAttachment> list) -> boost::asio::awaitable<std::vector<AttachmentRecord>> {
      // Recorded before any failure, so seen_tokens holds one entry per attempt and shows which
      // token each attempt carried.
      tokens->push_back(settings.token.value_or(""));
      if (!queue->empty()) {
        std::string text = queue->front();
        queue->erase(queue->begin());
        throw cargate::UploadError(text);
      }
      std::vector<AttachmentRecord> out;
      // Each local path p becomes a record with file_path "up/" + p, so a success with a, b and c
      // returns three records.
      for (auto& a : list) out.push_back({{"file_path", "up/" + a.path}, {"type", "file"}, {"description", ""}});
      co_return out;
    };
  }

  std::vector<AttachmentRecord> run(UploadFunction upload) {
    // The context holds raw pointers to fixture members; they stay valid because run_to_end drives
    // the coroutine to its end before returning.
    UploadRetryContext context;
    context.pool = &pool;
    context.cfg = &cfg;
    context.client_config = &client_config;
    context.login = &login;
    context.upload = std::move(upload);
    std::vector<LocalAttachment> list{{"a"}, {"b"}, {"c"}};
    return testing::run_to_end(io, upload_attachments_with_auth_retry(context, "t-1", list, false));
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  oauth::FakeLoginService login;
  RuntimeDefaults cfg;
  wirelet::WireletConfig client_config{"ws://agent.test", "alice", "saved-access"};
  std::shared_ptr<std::vector<std::string>> seen_tokens = std::make_shared<std::vector<std::string>>();
};

TEST_F(UploadRetry, AuthFailureRefreshesOnceAndUploadsEverythingAgain) {
  // One 401 failure: the retry uploads all three attachments again with the refreshed token, and
  // the new token reaches both the run defaults and the client configuration.
  auto records = run(upload_failing({"upload failed: HTTP 401 unauthorized"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(*seen_tokens, (std::vector<std::string>{"saved-access", "new-access"}));
  EXPECT_EQ(cfg.token, "new-access");
  EXPECT_EQ(client_config.user_token, "new-access");
  EXPECT_EQ(cfg.config_payload["user_token"], "saved-access");  // the query settings keep theirs
}

TEST_F(UploadRetry, OtherFailuresPassOnWithoutARefresh) {
  // A failure text without 401 is rethrown after a single attempt, and the login service is never
  // asked to force a refresh.
  EXPECT_THROW(run(upload_failing({"upload timed out"})), cargate::UploadError);
  EXPECT_EQ(seen_tokens->size(), 1u);
  EXPECT_TRUE(std::find(login.calls.begin(), login.calls.end(), "force_refresh_token") == login.calls.end());
}

TEST_F(UploadRetry, NoOAuthSettingsMeansNoRefresh) {
  // Clearing the client id alone is enough: the 401 is rethrown, the token stays, and the login
  // service gets no call of any kind.
  cfg.oauth_client_id.clear();
  EXPECT_THROW(run(upload_failing({"HTTP 401"})), cargate::UploadError);
  EXPECT_EQ(cfg.token, "saved-access");
  EXPECT_TRUE(login.calls.empty());
}

TEST_F(UploadRetry, SecondFailureEndsItAndTheNewTokenStays) {
  try {
    // Only one retry follows a refresh: the second failure is thrown as it came, yet the refreshed
    // token stays in the run defaults.
    run(upload_failing({"HTTP 401", "HTTP 401 again"}));
    FAIL() << "no failure";
  } catch (const cargate::UploadError& e) {
    EXPECT_STREQ(e.what(), "HTTP 401 again");
  }
  EXPECT_EQ(seen_tokens->size(), 2u);
  EXPECT_EQ(cfg.token, "new-access");
}

TEST_F(UploadRetry, AGivenTokenIsNeverSwappedForTheSavedLogin) {
  cfg.token = "caller-token";
  // With a caller-given token origin the 401 is rethrown without a refresh, and neither the run
  // defaults nor the client configuration change.
  cfg.token_origin = TokenOrigin::Option;
  EXPECT_THROW(run(upload_failing({"HTTP 401"})), cargate::UploadError);
  EXPECT_EQ(cfg.token, "caller-token");
  EXPECT_EQ(client_config.user_token, "saved-access");
}

}  // namespace
}  // namespace vornik::pilotdeck
