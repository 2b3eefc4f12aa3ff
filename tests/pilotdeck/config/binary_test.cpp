// Runs the built program and checks what a user sees.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_support.hpp"

namespace vornik::pilotdeck {
namespace {

// status is the program's exit code, or -1 when it did not exit normally.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps the text in single quotes and turns each quote inside it into '\'' (close, escaped quote,
// reopen), so for example it's becomes 'it'\''s' and reaches the program as one argument.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class VornikBinary : public ::testing::Test {
 protected:
  // Runs the program through the shell. Standard input comes from /dev/null so it never waits on
  // the terminal, and both output streams go to files in the private home, read back once it
  // exits.
  RunResult run(const std::vector<std::string>& args) {
    const auto dir = env.home();
    std::string cmd = shell_quote(std::string(VORNIK_BINARY_DIR) + "/bin/vornik");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " </dev/null >" + shell_quote((dir / "out").string()) + " 2>" + shell_quote((dir / "err").string());
    RunResult r;
    int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    return r;
  }
  // Gives each test a private home, which also holds the captured output files.
  testing::ScopedEnvironment env;
};

TEST_F(VornikBinary, Version) {
  for (const char* flag : {"--version", "-v"}) {
    RunResult r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vornik cli-v20260916031552-530-839d23a\n");
  }
}

TEST_F(VornikBinary, Help) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Agent Loop CLI for websocket streaming messages."), std::string::npos);
  EXPECT_NE(r.out.find("--idle-finish-seconds"), std::string::npos);
  RunResult sub = run({"run", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("Start an agent session (default)."), std::string::npos);
}

// Each of these is a rejected command line: exit code 2, a message on standard error, and nothing
// on standard output.
TEST_F(VornikBinary, RejectedCommandLineExitsTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"login", "--debug"}, {"--timeout", "x"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(VornikBinary, BadConfigIsReported) {
  // The JSON is invalid and holds a secret-looking value. The program must exit 1 with guidance on
  // standard output, and neither stream may repeat the value.
  RunResult r = run({"--config", "{\"defaultToken\" s3cr3t-value}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Invalid --config JSON."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pass a valid JSON object"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos);
  RunResult array = run({"--config", "[1,2]"});
  EXPECT_EQ(array.status, 1);
  EXPECT_NE(array.out.find("Pass a JSON object instead of an array, string, or number."), std::string::npos);
}

}  // namespace
}  // namespace vornik::pilotdeck
