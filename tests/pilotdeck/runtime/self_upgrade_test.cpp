#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The failure names the installer's error lines, not its first line, and never the wheel
// server's user name and password, in whatever form the installer quotes them.
TEST(InstallerFailureDetail, NamesTheErrorLinesWithoutTheAddressesSecrets) {
  struct Case {
    const char* name;
    const char* err;
    const char* out;
    const char* url;
    const char* detail;
  };
  const Case cases[] = {
      {"error lines after retries",
       "WARNING: Retrying (Retry(total=4)) after connection broken\n"
       "  ERROR: Could not find a version that satisfies the requirement vornik_cli\n"
       "ERROR: No matching distribution found for vornik_cli\n",
       "", "http://w", "ERROR: Could not find a version that satisfies the requirement vornik_cli\n"
                       "ERROR: No matching distribution found for vornik_cli"},
      {"password in the address", "WARNING: x\nERROR: Could not fetch URL http://user:secretpw@127.0.0.1:9/wheels: down\n",
       "", "http://user:secretpw@127.0.0.1:9/wheels", "ERROR: Could not fetch URL http://***@127.0.0.1:9/wheels: down"},
      {"user info repeated bare", "ERROR: auth user:secretpw refused", "", "https://user:secretpw@h/w",
       "ERROR: auth *** refused"},
      {"short user info hidden whole", "ERROR: http://u:pw@h/w down", "", "http://u:pw@h/w", "ERROR: http://***@h/w down"},
      {"password alone and user info percent-encoded",
       "ERROR: password secretpw refused for http://user%3Asecretpw@h/w", "", "https://user:secretpw@h/w",
       "ERROR: password *** refused for http://***@h/w"},
      {"an at sign of an address without user info", "ERROR: cannot reach git@h", "", "http://w",
       "ERROR: cannot reach git@h"},
      {"error lines only on standard output", "WARNING: only a warning", "ERROR: broken\n", "http://w",
       "ERROR: broken"},
      {"no error line", "  WARNING: only a warning \n", "", "http://w", "WARNING: only a warning"},
      {"nothing at all", "", "", "http://w", "package installation failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installer_failure_detail(c.err, c.out, c.url), c.detail) << c.name;
  }
  std::string many;
  for (int i = 0; i < 100; ++i) many += "ERROR: line " + std::to_string(i) + "\n";
  const std::string bounded = installer_failure_detail(many, "", "http://w");
  EXPECT_EQ(std::count(bounded.begin(), bounded.end(), '\n') + 1, static_cast<long>(MAX_INSTALLER_ERROR_LINES));
}

// Ctrl+C reaches the installer's own process group through the stop descriptor.
TEST_F(SelfUpgradeTest, AStopEndsTheInstallerAndSaysSo) {
  env_.set("STANDIN_MODE", "hang");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(self_upgrade("http://w", console, 60, fds[0]), UpgradeInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ::close(fds[0]);
  ::close(fds[1]);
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
