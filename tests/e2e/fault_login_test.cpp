// The saved login shared with other runs: renewed by many at once, left behind by a killed
// writer, and weighed against a token object configured for one run.
#include <sys/time.h>

#include <set>

#include "e2e_support.hpp"

namespace e2e {
namespace {

fs::path saved_login_file(const World& world) { return world.home() / ".vornik" / "oauth_tokens.json"; }

std::vector<std::string> refresh_tokens_sent(const World& world) {
  std::vector<std::string> sent;
  for (const Json& r : World::log_records(world.login_log()))
    if (r["form"].value("grant_type", "") == "refresh_token") sent.push_back(r["form"].value("refresh_token", ""));
  return sent;
}

// Eight one-shot runs start together while the saved login is expired, against a login service
// that takes each refresh token once (a chat host starting runs for several users' messages after
// an idle hour): every run answers with the renewed login, one refresh is made per round, and no
// refresh token is sent twice. Repeated, since the old fault showed in some rounds only.
TEST(SharedSavedLogin, EightRunsAtOnceAllAnswer) {
  constexpr int RUNS = 8;
  constexpr int ROUNDS = 3;
  World world;
  // The delay keeps the first renewal under way while the others find the login expired.
  world.start_login({{"refresh", {{"rotate", true}, {"accept", {"refresh-0"}}, {"delay", 0.2}}}});
  const std::string url = world.start_agent();
  world.save_login("access-0", "refresh-0", 5400);
  for (int round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < RUNS; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      children.push_back(std::make_unique<Child>(
          Launch{.argv = {binary_dir() + "/bin/vornik", "--url", url, "--query", "hello " + n},
                 .env = world.environment({}),
                 .cwd = world.root(),
                 .stdout_file = world.root() / ("out-" + n),
                 .stderr_file = world.root() / ("err-" + n)}));
    }
    const std::string renewed = "access-r" + std::to_string(round);
    for (int i = 0; i < RUNS; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      RunResult r;
      r.status = children[i]->wait(60s);
      r.out = read_file(world.root() / ("out-" + n));
      r.err = read_file(world.root() / ("err-" + n));
      expect_no_secret(r, {"access-r", "refresh-r", "refresh-0"});
      EXPECT_EQ(r.status, 0) << "run " << n << "\n" << r.all();
      EXPECT_NE(r.out.find("You said: hello " + n), std::string::npos) << "run " << n << "\n" << r.all();
    }
    const auto connects = world.agent_connects();
    ASSERT_GE(connects.size(), static_cast<std::size_t>(RUNS));
    for (auto c = connects.end() - RUNS; c != connects.end(); ++c)
      EXPECT_EQ((*c)["params"].value("userToken", ""), renewed);
    const Json saved = Json::parse(read_file(saved_login_file(world)));
    EXPECT_EQ(saved["access_token"], renewed);
    EXPECT_EQ(refresh_tokens_sent(world).size(), static_cast<std::size_t>(round));
    // The next round starts from the renewed login, expired again.
    world.save_login(saved["access_token"], saved["refresh_token"], 5400);
  }
  const auto sent = refresh_tokens_sent(world);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "a refresh token was sent twice";
}

// A writer killed between its temporary file and the rename leaves the refresh token in
// "oauth_tokens.json.tmp-XXXXXX": logout removes it too, with the saved login or alone.
TEST(Logout, RemovesTheTemporaryFilesOfKilledWriters) {
  World world;
  world.start_login();
  const fs::path folder = saved_login_file(world).parent_path();
  for (const bool with_login : {true, false}) {
    SCOPED_TRACE(with_login ? "beside the saved login" : "alone");
    if (with_login) world.save_login("access-1", "refresh-1");
    fs::create_directories(folder);
    write_file(folder / "oauth_tokens.json.tmp-Ab12Cd", R"({"refresh_token": "refresh-left"})");
    RunResult r = world.run({"logout"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("Logged out successfully. Saved tokens have been removed."), std::string::npos) << r.out;
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(read_file(entry.path()).find("refresh-"), std::string::npos) << entry.path() << " holds a token";
    EXPECT_FALSE(fs::exists(folder / "oauth_tokens.json.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(saved_login_file(world)));
  }
}

// A token object configured for one run (bob's, with its own refresh token) always serves that
// run, but becomes the machine's saved login (alice's) only when there is none, or when it is
// expired and its refresh token is refused. A renewable one is renewed and kept: the next run
// without the object must not run as bob.
TEST(ConfiguredTokenObject, ReplacesOnlyASavedLoginThatIsMissingOrCannotBeRenewed) {
  enum class Saved { none, valid, renewable, refused };
  struct Case {
    const char* name;
    Saved saved;
    bool object_expired;
    std::string used;   // the run's token
    std::string kept;   // the saved login's access token after the run
  };
  const std::vector<Case> cases = {
      {"none, valid object", Saved::none, false, "bob-a", "bob-a"},
      {"none, expired object", Saved::none, true, "bob-a2", "bob-a2"},
      {"valid, valid object", Saved::valid, false, "bob-a", "alice-a"},
      {"valid, expired object", Saved::valid, true, "bob-a2", "alice-a"},
      {"expired renewable, valid object", Saved::renewable, false, "bob-a", "alice-a2"},
      {"expired renewable, expired object", Saved::renewable, true, "bob-a2", "alice-a2"},
      {"expired refused, valid object", Saved::refused, false, "bob-a", "bob-a"},
      {"expired refused, expired object", Saved::refused, true, "bob-a2", "bob-a2"},
  };
  const std::map<std::string, std::string> refresh_of = {
      {"bob-a", "bob-r"}, {"bob-a2", "bob-r2"}, {"alice-a", "alice-r"}, {"alice-a2", "alice-r2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    Json accept = {"bob-r"};
    if (c.saved != Saved::refused) accept.push_back("alice-r");
    world.start_login(
        {{"refresh",
          {{"accept", accept},
           {"issued",
            {{"alice-r", {{"access_token", "alice-a2"}, {"refresh_token", "alice-r2"}, {"expires_in", 3600}}},
             {"bob-r", {{"access_token", "bob-a2"}, {"refresh_token", "bob-r2"}, {"expires_in", 3600}}}}}}}});
    const std::string url = world.start_agent();
    if (c.saved != Saved::none) world.save_login("alice-a", "alice-r", c.saved == Saved::valid ? 0 : 7200);
    const double now = static_cast<double>(std::time(nullptr));
    const Json object = {{"accessToken", "bob-a"},
                         {"refreshToken", "bob-r"},
                         {"expiresIn", 3600},
                         {"saved_at", c.object_expired ? now - 7200 : now}};
    RunResult r = world.run({"--url", url, "--config", Json{{"defaultToken", object}}.dump(), "--query", "hello"});
    expect_no_secret(r, {"bob-", "alice-"});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
    ASSERT_EQ(world.agent_connects().size(), 1u);
    EXPECT_EQ(world.agent_connects()[0]["params"].value("userToken", ""), c.used);
    const Json saved = Json::parse(read_file(saved_login_file(world)));
    EXPECT_EQ(saved["access_token"], c.kept);
    EXPECT_EQ(saved["refresh_token"], refresh_of.at(c.kept));
  }
}

}  // namespace
}  // namespace e2e
