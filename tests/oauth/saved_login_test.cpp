#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "oauth_test_support.hpp"

namespace vornik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

oauth::OAuthTokens sample(double saved_at, double expires_in = 3600) {
  return {"SECRET-access", "SECRET-refresh", expires_in, saved_at, "https://login.test", "vornik-cli"};
}

class SavedLogin : public OAuthTest {};

TEST_F(SavedLogin, IsAPrivateFileInAPrivateFolderReplacedAtomically) {
  service_->save_tokens(sample(now_));
  const fs::path file = tokens_file();
  EXPECT_EQ(mode_of(file.parent_path()), 0700);
  EXPECT_EQ(mode_of(file), 0600);
  const Json saved = Json::parse(read_text(file));
  EXPECT_EQ(saved, Json({{"access_token", "SECRET-access"},
                         {"refresh_token", "SECRET-refresh"},
                         {"expires_in", 3600.0},
                         {"saved_at", now_},
                         {"oauth_base_url", "https://login.test"},
                         {"client_id", "vornik-cli"}}));

  // A second save swaps in a new file instead of rewriting the old one in place: a reader that
  // holds the old file (here a hard link) never sees a half-written login.
  const fs::path old_copy = dir_ / "old_login";
  fs::create_hard_link(file, old_copy);
  oauth::OAuthTokens next = sample(now_);
  next.access_token = "SECRET-access-next";
  service_->save_tokens(next);
  EXPECT_EQ(Json::parse(read_text(old_copy))["access_token"], "SECRET-access");
  EXPECT_EQ(service_->load_saved_tokens()->access_token, "SECRET-access-next");
  EXPECT_EQ(mode_of(file), 0600);

  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries.push_back(e.path().filename());
  EXPECT_THAT(entries, ElementsAre("oauth_tokens.json"));
}

TEST_F(SavedLogin, NarrowsAFolderCreatedWithWiderRights) {
  fs::create_directory(home_ / ".vornik");
  ::chmod((home_ / ".vornik").c_str(), 0755);
  service_->save_tokens(sample(now_));
  EXPECT_EQ(mode_of(home_ / ".vornik"), 0700);
}

TEST_F(SavedLogin, ValidWhileSavedAtPlusLifetimeMinusAMinuteIsAhead) {
  struct Case {
    const char* name;
    oauth::OAuthTokens tokens;
    bool valid;
  };
  oauth::OAuthTokens no_access = sample(now_);
  no_access.access_token.clear();
  const std::vector<Case> cases = {
      {"fresh", sample(now_), true},
      {"one second inside the margin", sample(now_ - 3600 + 61), true},
      {"at the margin", sample(now_ - 3600 + 60), false},
      {"long expired", sample(now_ - 7200), false},
      {"no access token", no_access, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_->token_is_still_valid(c.tokens), c.valid);
    EXPECT_EQ(oauth::tokens_valid_at(c.tokens, now_), c.valid);
    // Without a refresh token the look-up shows the rule alone (an expired login is renewed).
    oauth::OAuthTokens unrenewable = c.tokens;
    unrenewable.refresh_token.clear();
    service_->save_tokens(unrenewable);
    const auto token = service_->get_valid_token("https://login.test", "vornik-cli");
    EXPECT_EQ(token.has_value(), c.valid);
  }
}

TEST_F(SavedLogin, ValidTokenBelongsToItsServiceAndClient) {
  oauth::OAuthTokens unrenewable = sample(now_);
  unrenewable.refresh_token.clear();
  service_->save_tokens(unrenewable);
  EXPECT_EQ(service_->get_valid_token(" https://login.test/ ", "vornik-cli"), "SECRET-access");
  EXPECT_EQ(service_->get_valid_token("https://other.test", "vornik-cli"), std::nullopt);
  EXPECT_EQ(service_->get_valid_token("https://login.test", "other-client"), std::nullopt);
  now_ += 3600;
  EXPECT_EQ(service_->get_valid_token("https://login.test", "vornik-cli"), std::nullopt);
  EXPECT_TRUE(service_->load_saved_tokens());  // expired, yet still the saved login
}

TEST_F(SavedLogin, UnreadableFileCountsAsNoLogin) {
  const std::vector<std::string> contents = {
      "", "not json", "[]", R"({"access_token": 5, "refresh_token": "r"})", R"({"access_token": "", "refresh_token": ""})",
      R"({"access_token": "a", "expires_in": "soon"})",
      // A whole login, but nested one level past the limit for outside JSON.
      R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600, "saved_at": 1700000000,
          "oauth_base_url": "https://login.test", "client_id": "vornik-cli", "x": )" +
          std::string(100, '[') + std::string(100, ']') + "}"};
  fs::create_directories(tokens_file().parent_path());
  for (const std::string& text : contents) {
    SCOPED_TRACE(text);
    std::ofstream(tokens_file()) << text;
    EXPECT_EQ(service_->load_saved_tokens(), std::nullopt);
    EXPECT_EQ(service_->get_valid_token("https://login.test", "vornik-cli"), std::nullopt);
  }
}

// A FIFO in the file's place would hold start-up forever if it were opened for a plain read.
TEST_F(SavedLogin, FileThatIsNoRegularFileCountsAsNoLogin) {
  fs::create_directories(tokens_file().parent_path());
  ASSERT_EQ(::mkfifo(tokens_file().c_str(), 0600), 0);
  EXPECT_EQ(service_->load_saved_tokens(), std::nullopt);
}

// The home folder is never made on the program's behalf: a HOME that names a missing folder
// is reported when the login is saved, and simply holds no login.
TEST_F(SavedLogin, MissingHomeIsReportedNotCreated) {
  const fs::path gone = dir_ / "gone";
  env().set("HOME", gone.string());
  EXPECT_EQ(service_->load_saved_tokens(), std::nullopt);
  try {
    service_->save_tokens(sample(now_));
    ADD_FAILURE() << "the login was saved";
  } catch (const oauth::LoginError& e) {
    EXPECT_EQ(std::string(e.what()), "saving the login failed: the home folder " + gone.string() + " does not exist");
  }
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(SavedLogin, ClearTellsWhetherThereWasOne) {
  EXPECT_FALSE(service_->clear_saved_tokens());
  service_->save_tokens(sample(now_));
  EXPECT_TRUE(service_->clear_saved_tokens());
  EXPECT_FALSE(fs::exists(tokens_file()));
  EXPECT_EQ(service_->load_saved_tokens(), std::nullopt);
  EXPECT_FALSE(service_->clear_saved_tokens());
}

// A writer killed between its temporary file and the rename leaves a token behind: the next
// save sweeps those a minute old (a writer may still be filling a newer one), and a logout
// takes them all, so that no file of the program holds a token after it.
TEST_F(SavedLogin, TemporaryFilesOfKilledWritersAreSweptAndLogoutRemovesThemAll) {
  const fs::path folder = tokens_file().parent_path();
  fs::create_directories(folder);
  const auto leave = [&](const std::string& name, int age_seconds) {
    std::ofstream(folder / name) << R"({"refresh_token": "SECRET-left"})";
    timeval times[2] = {};
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ASSERT_EQ(::lutimes((folder / name).c_str(), times), 0);
  };
  leave("oauth_tokens.json.tmp-aB3xY9", 120);
  leave("oauth_tokens.json.tmp-fresh1", 5);
  leave("oauth_tokens.json.backup", 3600);  // not a name the program makes
  service_->save_tokens(sample(now_));
  EXPECT_FALSE(fs::exists(folder / "oauth_tokens.json.tmp-aB3xY9"));
  EXPECT_TRUE(fs::exists(folder / "oauth_tokens.json.tmp-fresh1"));

  EXPECT_TRUE(service_->clear_saved_tokens());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("oauth_tokens.json.backup"));

  // Temporary files alone are a saved login to remove too.
  leave("oauth_tokens.json.tmp-Zz0000", 0);
  EXPECT_TRUE(service_->clear_saved_tokens());
  EXPECT_FALSE(fs::exists(folder / "oauth_tokens.json.tmp-Zz0000"));
  EXPECT_FALSE(service_->clear_saved_tokens());
}

TEST_F(SavedLogin, TokensPathOptionMovesTheFile) {
  oauth::LoginServiceOptions options;
  options.tokens_path = dir_ / "elsewhere" / "login.json";
  auto service = oauth::make_login_service(options);
  service->save_tokens(sample(now_));
  EXPECT_TRUE(fs::exists(options.tokens_path));
  EXPECT_FALSE(fs::exists(tokens_file()));
  EXPECT_TRUE(service->clear_saved_tokens());
}

class Settings : public OAuthTest {};

TEST_F(Settings, BaseUrlComesFromTheEnvironmentInNormalForm) {
  env().set("VORNIK_OAUTH_BASE_URL", "  https://login.test/api//  ");
  EXPECT_EQ(service_->resolve_oauth_base_url(), "https://login.test/api");
  EXPECT_EQ(service_->resolve_oauth_base_url(" https://given.test/ "), "https://given.test");
  env().unset("VORNIK_OAUTH_BASE_URL");
  const std::string build_default = service_->resolve_oauth_base_url();
  env().set("VORNIK_OAUTH_BASE_URL", " / ");
  EXPECT_EQ(service_->resolve_oauth_base_url(), build_default) << "a blank setting counts as unset";
}

TEST_F(Settings, ClientIdComesFromTheEnvironmentElseTheBuildDefault) {
  EXPECT_EQ(service_->resolve_oauth_client_id(), "vornik-cli");
  env().set("VORNIK_OAUTH_CLIENT_ID", "  my-client ");
  EXPECT_EQ(service_->resolve_oauth_client_id(), "my-client");
  env().set("VORNIK_OAUTH_CLIENT_ID", "   ");
  EXPECT_EQ(service_->resolve_oauth_client_id(), "vornik-cli");
}

TEST_F(Settings, EnvDefaultKnowsTwoKeys) {
  EXPECT_NO_THROW(service_->env_default("ws_url"));
  EXPECT_NO_THROW(service_->env_default("file_api_url"));
  try {
    service_->env_default("wsurl");
    ADD_FAILURE() << "unknown key accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"wsurl\""));
  }
}

}  // namespace
}  // namespace vornik::testing
