// Banner decision, git branch of a folder and conversation titles.
#include <cstdlib>
#include <fstream>

#include "driver/shell_utils.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ShellBannerDecision, OnlyForAnInteractiveRunWithoutAQuery) {
  ParsedArgs none;
  ParsedArgs blank;
  blank.query = "   ";
  ParsedArgs query;
  query.query = "hi";
  EXPECT_FALSE(should_render_shell_banner(none, true));
  EXPECT_TRUE(should_render_shell_banner(none, false));
  EXPECT_TRUE(should_render_shell_banner(blank, false));
  EXPECT_FALSE(should_render_shell_banner(query, false));
}

// Runs a command line in a folder (test set-up only).
void sh(const fs::path& folder, const std::string& command) {
  std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// PATH is changed for one test and put back afterwards.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(GitBranch, BranchDetachedHeadAndOutsideARepository) {
  testing::TempFolder folder;
  fs::path repo = folder.path() / "repo";
  fs::create_directories(repo);
  EXPECT_EQ(detect_git_branch(repo.string()), "-");  // not a repository
  EXPECT_EQ(detect_git_branch((folder.path() / "missing").string()), "-");

  sh(repo, "git init -q -b topic/x && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one");
  EXPECT_EQ(detect_git_branch(repo.string()), "topic/x");
  sh(repo, "git checkout -q --detach");
  EXPECT_EQ(detect_git_branch(repo.string()), "HEAD");
}

TEST(GitBranch, MissingOrHangingGitGivesADash) {
  testing::TempFolder folder;
  fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  {
    PathOverride path(bin.string());
    EXPECT_EQ(detect_git_branch(folder.path().string()), "-");  // no git at all
  }
  fs::path fake = bin / "git";
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(fake, fs::perms::owner_all);
  PathOverride path(bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(detect_git_branch(folder.path().string(), 0.3), "-");
}

TEST(TopicTitle, KeysInOrderThenThePayload) {
  struct Case {
    Json msg;
    std::string title;
  };
  const Case cases[] = {
      {{{"message", "   "}, {"title", "  Trip  "}}, "Trip"},
      {{{"topic", 0}, {"payload", {{"name", "From payload"}}}}, "From payload"},
      {{{"payload", "not an object"}}, ""},
      {{{"title", 42}}, "42"},
      {{{"name", "Top"}, {"payload", {{"message", "Inner"}}}}, "Top"},
      {{{"message", nullptr}, {"topic", false}, {"title", Json::array()}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_topic_message_title(c.msg), c.title) << c.msg.dump();
}

}  // namespace
}  // namespace vornik::pilotdeck
