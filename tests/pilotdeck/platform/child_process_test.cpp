// The one runner of other programs: exit status, captured output, time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/child_process.hpp"

namespace vornik::pilotdeck {
namespace {

TEST(ChildProcess, StatusOutputAndErrorsOfAProgram) {
  ChildOptions options;
  options.folder = "/";
  ChildResult ok = run_child({"sh", "-c", "pwd; echo oops >&2; exit 3"}, options);
  EXPECT_TRUE(ok.started);
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exit_status, 3);
  EXPECT_EQ(ok.out, "/\n");
  EXPECT_EQ(ok.err, "oops\n");

  // Standard input is /dev/null: a program reading it ends at once.
  ChildResult cat = run_child({"cat"}, options);
  EXPECT_TRUE(cat.exited);
  EXPECT_EQ(cat.out, "");

  ChildResult missing = run_child({"no-such-program-anywhere"}, options);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error, 0);
}

TEST(ChildProcess, TimeLimitKillsItAndEverythingItStarted) {
  ChildOptions options;
  options.time_limit_seconds = 0.3;
  options.own_process_group = true;
  const auto started = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open: only killing the group ends the wait.
  ChildResult slow = run_child({"sh", "-c", "sleep 30 & sleep 30"}, options);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ChildProcess, CaptureKeepsTheTailBeyondItsLimit) {
  ChildOptions options;
  options.capture_limit = 1000;
  ChildResult loud = run_child({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo END"}, options);
  EXPECT_TRUE(loud.truncated);
  EXPECT_LE(loud.out.size(), 2000u);
  EXPECT_EQ(loud.out.substr(loud.out.size() - 4), "END\n");
}

}  // namespace
}  // namespace vornik::pilotdeck
