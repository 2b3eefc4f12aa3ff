#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/self_upgrade.hpp"
#include "temp_dir.hpp"

namespace vornik::pilotdeck {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A stand-in "python3" first on PATH that records its arguments and standard input
// and behaves as STANDIN_MODE says.
class SelfUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream script(dir_ / "python3");
    script << "#!/bin/sh\n"
              ": > \"$STANDIN_DIR/args\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STANDIN_DIR/args\"; done\n"
              "cat > \"$STANDIN_DIR/stdin\"\n"
              "case \"$STANDIN_MODE\" in\n"
              "  ok) echo 'Successfully installed vornik_cli'; exit 0 ;;\n"
              "  both) echo 'some output'; echo '  ERROR: No matching distribution  ' >&2; exit 1 ;;\n"
              "  stdout) printf '\\n  only stdout \\n'; exit 2 ;;\n"
              "  silent) exit 3 ;;\n"
              "  hang) sleep 30; exit 0 ;;\n"
              "esac\n";
    script.close();
    fs::permissions(dir_ / "python3", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("STANDIN_DIR", dir_.string());
    env_.unset("STANDIN_MODE");
  }

  std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string output;
  console::Console console{console::ConsoleOptions{false, true}, [this](std::string_view b) { output.append(b); }};
  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  test_support::ScopedEnv env_;
};

TEST_F(SelfUpgradeTest, SuccessPrintsThreeLinesAndPassesTheExactArguments) {
  env_.set("STANDIN_MODE", "ok");
  self_upgrade("http://127.0.0.1:9/wheels dir", console);
  EXPECT_EQ(output,
            "Upgrading vornik_cli from http://127.0.0.1:9/wheels dir\n"
            "Upgrade complete.\n"
            "Restart the CLI to use the newest version.\n");
  EXPECT_EQ(read("args"),
            "-m\npip\ninstall\n--upgrade\n--no-cache-dir\n--no-index\n--find-links\n"
            "http://127.0.0.1:9/wheels dir\nvornik_cli\n");
  EXPECT_EQ(read("stdin"), "");  // standard input is /dev/null
  EXPECT_EQ(build_self_upgrade_command("u").front(), "python3");
}

TEST_F(SelfUpgradeTest, FailureCarriesTheInstallersText) {
  struct Case {
    const char* mode;
    const char* message;
  };
  for (const Case& c : {Case{"both", "ERROR: No matching distribution"}, Case{"stdout", "only stdout"},
                        Case{"silent", "package installation failed"}}) {
    env_.set("STANDIN_MODE", c.mode);
    output.clear();
    try {
      self_upgrade("http://w", console);
      ADD_FAILURE() << c.mode << " did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.mode;
    }
    EXPECT_EQ(output, "Upgrading vornik_cli from http://w\n") << c.mode;
  }
}

TEST_F(SelfUpgradeTest, AnInstallerThatRunsTooLongIsKilled) {
  env_.set("STANDIN_MODE", "hang");
  try {
    self_upgrade("http://w", console, 0.5);
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
  }
}

TEST_F(SelfUpgradeTest, AMissingInstallerCannotStart) {
  env_.set("PATH", dir_.string());
  fs::remove(dir_ / "python3");
  EXPECT_THROW(self_upgrade("http://w", console), std::system_error);
}

}  // namespace
}  // namespace vornik::pilotdeck
