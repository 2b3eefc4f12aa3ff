// Temporary folders for tests: a fresh folder removed with everything in it when dropped, and
// a private HOME in one.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace vornik::test_support {

// Under the system's temporary folder, by its resolved path (so that it compares equal with
// what the code under test resolves). Unless told otherwise it is named for the running test
// suite, so a left-over folder tells which tests made it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = suite_prefix()) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = std::filesystem::canonical(pattern);
  }
  // Permissions a test took away are given back first, so that removal cannot fail on them.
  ~TempDir() {
    give_back_permissions(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::string suite_prefix() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? test->test_suite_name() : "test";
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return "vornik-" + name;
  }
  static void give_back_permissions(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (fs::is_directory(it->symlink_status(ec))) give_back_permissions(it->path());
  }

  std::filesystem::path path_;
};

// HOME points at `home()`, a fresh folder inside `root()`, until dropped; `env()` changes more
// variables, which are put back with HOME.
class TempHome {
 public:
  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& home() const { return home_; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir root_;
  std::filesystem::path home_ = make_home(root_.path());
  ScopedEnv env_{"HOME", home_.string()};

  static std::filesystem::path make_home(const std::filesystem::path& root) {
    std::filesystem::create_directory(root / "home");
    return root / "home";
  }
};

}  // namespace vornik::test_support
