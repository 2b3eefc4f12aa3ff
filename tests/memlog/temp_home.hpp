// A private HOME (and an unset VORNIK_MEMLOG) for one test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <string_view>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "temp_dir.hpp"

namespace memlog_test {

class TempHome : public ::testing::Test {
 protected:
  TempHome() { temp_.env().unset("VORNIK_MEMLOG"); }

  // Variables a test changes through this are put back after it.
  vornik::test_support::ScopedEnv& env() { return temp_.env(); }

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

  // A store whose warnings are kept, one line each, for taken_warnings().
  vornik::memlog::VornikMemlog warning_store() {
    return vornik::memlog::VornikMemlog(std::nullopt, [this](std::string_view line) {
      warnings_.append(line);
      warnings_ += '\n';
    });
  }
  std::string taken_warnings() { return std::exchange(warnings_, std::string()); }

  std::string warnings_;
  vornik::test_support::TempHome temp_;
  const std::filesystem::path home_ = temp_.home();
};

}  // namespace memlog_test
