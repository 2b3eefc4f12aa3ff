// The git branch of a folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/git_branch.hpp"
#include "temp_dir.hpp"

namespace vornik::pilotdeck {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempDir;

// Runs a command line in a folder (test set-up only).
void sh(const fs::path& folder, const std::string& command) {
  std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

TEST(GitBranch, BranchDetachedHeadAndOutsideARepository) {
  TempDir folder;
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
  TempDir folder;
  fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  {
    ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(detect_git_branch(folder.path().string()), "-");  // no git at all
  }
  fs::create_directories(folder.path() / ".git");  // so that git is asked at all
  fs::path fake = bin / "git";
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(fake, fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(detect_git_branch(folder.path().string(), 0.3), "-");
}

// Starting git costs more than the rest of a short run: where it can only fail (no
// repository in the folder or above it) it is not started.
TEST(GitBranch, GitIsStartedOnlyWhereItMayFindARepository) {
  TempDir folder;
  fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  fs::path marker = folder.path() / "git-started";
  fs::path fake = bin / "git";
  std::ofstream(fake) << "#!/bin/sh\ntouch '" << marker.string() << "'\necho feature\n";
  fs::permissions(fake, fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  fs::path plain = folder.path() / "plain" / "deep";
  fs::create_directories(plain);
  EXPECT_EQ(detect_git_branch(plain.string()), "-");
  EXPECT_FALSE(fs::exists(marker));

  // A ".git" in a parent (a work tree's subfolder), or a ".git" file (a linked work tree).
  fs::create_directories(folder.path() / "work" / ".git");
  fs::create_directories(folder.path() / "work" / "src");
  EXPECT_EQ(detect_git_branch((folder.path() / "work" / "src").string()), "feature");
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  fs::create_directories(folder.path() / "linked");
  std::ofstream(folder.path() / "linked" / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(detect_git_branch((folder.path() / "linked").string()), "feature");
  fs::remove(marker);
  // A bare repository has no ".git", only its own layout.
  fs::path bare = folder.path() / "bare.git";
  for (const char* part : {"objects", "refs"}) fs::create_directories(bare / part);
  std::ofstream(bare / "HEAD") << "ref: refs/heads/main\n";
  EXPECT_EQ(detect_git_branch(bare.string()), "feature");
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace vornik::pilotdeck
