// One saved login shared by runs that start together, against a login service that rotates
// refresh tokens (each is taken once, as many services do).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "oauth_test_support.hpp"

namespace vornik::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SharedLogin : public OAuthTest {
 protected:
  // A login saved an hour and a half ago: expired.
  void save_expired(const std::string& access, const std::string& refresh) {
    oauth::LoginServiceOptions options;
    options.tokens_path = tokens_file();
    oauth::OAuthTokens login{access, refresh, 3600, 0, server().base_url(), "vornik-cli"};
    login.saved_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 5400;
    oauth::make_login_service(options)->save_tokens(login);
  }

  std::vector<std::string> refresh_tokens_sent() {
    std::vector<std::string> sent;
    for (const Json& r : server().requests())
      if (r["form"].value("grant_type", "") == "refresh_token") sent.push_back(r["form"].value("refresh_token", ""));
    return sent;
  }
};

// Eight runs find the saved login expired at once (a chat host starting runs for several users
// after an idle hour): one renews it, the others wait for the lock, read the file again and take
// the renewed login. Every run gets that token, one refresh is made, no refresh token is sent
// twice. Repeated, since the old fault showed in some trials only.
TEST_F(SharedLogin, RunsRenewingAtOnceSpendTheRefreshTokenOnce) {
  constexpr int RUNS = 8;
  constexpr int TRIALS = 5;
  // The delay keeps the first renewal under way while the others find the login expired.
  server().control({{"refresh", {{"rotate", true}, {"accept", {"SECRET-refresh-0"}}, {"delay", 0.1}}}});
  save_expired("SECRET-access-0", "SECRET-refresh-0");
  for (int trial = 1; trial <= TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<std::unique_ptr<test_support::TestProcess>> runs;
    for (int i = 0; i < RUNS; ++i) {
      runs.push_back(std::make_unique<test_support::TestProcess>(test_support::Launch{
          .argv = {VORNIK_RENEWAL_RUN, tokens_file().string(), server().base_url()}, .stdin_pipe = true}));
    }
    for (auto& run : runs) run->close_stdin();
    std::map<std::string, int> answers;
    for (auto& run : runs) {
      const std::optional<std::string> line = run->read_line(30s);
      ++answers[line.value_or("(nothing)")];
      EXPECT_EQ(run->wait(30s), 0) << line.value_or("");
    }
    const auto saved = service_->load_saved_tokens();
    ASSERT_TRUE(saved);
    const std::string renewed = "access-r" + std::to_string(trial);
    EXPECT_EQ(saved->access_token, renewed);
    EXPECT_EQ(answers, (std::map<std::string, int>{{renewed, RUNS}}));
    EXPECT_EQ(refresh_tokens_sent().size(), static_cast<std::size_t>(trial));
    // The next trial starts from the renewed login, expired again.
    save_expired(saved->access_token, saved->refresh_token);
  }
  const std::vector<std::string> sent = refresh_tokens_sent();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "a refresh token was sent twice";
}

// A run stuck while it renews (stopped in a debugger, here this test holding the lock) holds
// the others only for a bounded time: the HTTP time limit and 5 s. They then give up with a
// text naming the lock file, and never send the refresh token it may have spent.
TEST_F(SharedLogin, StuckRenewalHoldsTheOthersOnlyBriefly) {
  server().control({{"refresh", {{"rotate", true}, {"accept", {"SECRET-refresh-0"}}}}});
  save_expired("SECRET-access-0", "SECRET-refresh-0");
  const std::string lock_path = tokens_file().string() + ".lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  oauth::LoginServiceOptions options;
  options.tokens_path = tokens_file();
  options.http_timeout_seconds = 1;
  const auto login = oauth::make_login_service(options);
  const auto start = std::chrono::steady_clock::now();
  try {
    login->get_valid_token(server().base_url(), "vornik-cli");
    ADD_FAILURE() << "no error";
  } catch (const oauth::LoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("lock file '" + lock_path + "'"));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(refresh_tokens_sent().empty());
  ::close(held);
  EXPECT_EQ(login->get_valid_token(server().base_url(), "vornik-cli"), "access-r1");
}

}  // namespace
}  // namespace vornik::testing
