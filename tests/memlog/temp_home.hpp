// A private HOME (and an unset VORNIK_MEMLOG) for one test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace memlog_test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "memlog-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    save("HOME", saved_home_);
    save("VORNIK_MEMLOG", saved_memlog_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("VORNIK_MEMLOG");
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("VORNIK_MEMLOG", saved_memlog_);
    std::error_code ec;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(home_, ec);
  }

  std::filesystem::path store_path() const { return home_ / ".vornik" / "sessions.json"; }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path home_;

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_memlog_;
};

}  // namespace memlog_test
