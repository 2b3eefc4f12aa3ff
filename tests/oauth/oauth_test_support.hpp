// Shared set-up of the login module tests: a private HOME, a controllable clock and the fixture
// login service started on demand.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oauth/oauth.hpp>

#include "login_service_process.hpp"
#include "temp_dir.hpp"

namespace vornik::testing {

namespace fs = std::filesystem;
using oauth::Json;

// Every token the tests use carries this marker, so a leak into a message is easy to spot.
inline constexpr const char* SECRET = "SECRET";

inline void expect_no_secret(const std::exception& e) {
  EXPECT_EQ(std::string(e.what()).find(SECRET), std::string::npos) << e.what();
}

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env().set("VORNIK_NO_BROWSER", "1");
    env().unset("VORNIK_OAUTH_BASE_URL");
    env().unset("VORNIK_OAUTH_CLIENT_ID");
    oauth::LoginServiceOptions options;
    options.clock = [this] { return now_; };
    options.sleep = [this](double seconds) {
      sleeps_.push_back(seconds);
      now_ += seconds;
    };
    service_ = oauth::make_login_service(std::move(options));
  }

  // Variables a test changes through this are put back after it.
  test_support::ScopedEnv& env() { return temp_.env(); }

  LoginServiceProcess& server() {
    if (!server_) server_ = std::make_unique<LoginServiceProcess>(dir_);
    return *server_;
  }

  fs::path tokens_file() const { return home_ / ".vornik" / "oauth_tokens.json"; }

  oauth::OAuthTokens tokens(std::string access, std::string refresh, double expires_in = 3600) {
    return {std::move(access), std::move(refresh), expires_in, now_, server().base_url(), "vornik-cli"};
  }

  test_support::TempHome temp_;
  const fs::path dir_ = temp_.root();
  const fs::path home_ = temp_.home();
  double now_ = 1'700'000'000.0;
  std::vector<double> sleeps_;
  std::unique_ptr<oauth::LoginService> service_;
  std::unique_ptr<LoginServiceProcess> server_;
};

}  // namespace vornik::testing
