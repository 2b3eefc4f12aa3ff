// The one runner of other programs: exit status, captured output, time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <string>
#include <filesystem>

#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "temp_dir.hpp"
#include "test_process.hpp"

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

// A Ctrl+C (here: the pipe it writes to) stops the child and everything in its group, and the
// run waits for them: nothing is left running.
TEST(ChildProcess, StopDescriptorEndsTheGroupAndWaitsForIt) {
  vornik::test_support::TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "grandchild";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ChildOptions options;
  options.time_limit_seconds = 60;
  options.own_process_group = true;
  options.stop_fd = fds[0];
  // A grandchild that ignores the polite request, so only the kill after the grace ends it.
  const std::string script = "sh -c 'trap \"\" TERM; echo $$ > " + pid_file.string() + "; sleep 30' & sleep 30";
  std::thread press([&] {
    for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    [[maybe_unused]] ssize_t n = ::write(fds[1], "x", 1);
  });
  const auto started = std::chrono::steady_clock::now();
  ChildResult stopped = run_child({"sh", "-c", script}, options);
  press.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed: gone once its new parent has reaped it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, CaptureKeepsTheTailBeyondItsLimit) {
  ChildOptions options;
  options.capture_limit = 1000;
  ChildResult loud = run_child({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo END"}, options);
  EXPECT_TRUE(loud.truncated);
  EXPECT_LE(loud.out.size(), 2000u);
  EXPECT_EQ(loud.out.substr(loud.out.size() - 4), "END\n");
}

using test_support::ends_within;
using test_support::read_pid_file;

// However the program that runs a child ends, the child and what it started end with it: a
// signal that ends the program ends the child's group first, and a kill -9 of the program
// ends the group through its keeper. The "program" here is a forked copy of this test that runs one child.
TEST(ChildProcess, TheChildEndsWithTheProgramHoweverItEnds) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM},
      {"SIGHUP", SIGHUP},
      {"SIGQUIT", SIGQUIT},
      {"SIGKILL", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vornik::test_support::TempDir dir;
    const auto child_file = dir.path() / "child";
    const auto grandchild_file = dir.path() / "grandchild";
    const std::string script = "sleep 60 & echo $! > " + grandchild_file.string() + "; echo $$ > " +
                               child_file.string() + "; wait";
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ChildOptions options;
      options.time_limit_seconds = 60;
      options.own_process_group = true;
      run_child({"sh", "-c", script}, options);
      ::_exit(0);
    }
    const pid_t child = read_pid_file(child_file, std::chrono::seconds(10));
    const pid_t grandchild = read_pid_file(grandchild_file, std::chrono::seconds(10));
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_EQ(::kill(program, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal) << "the signal went on to end the program";
    }
    EXPECT_TRUE(ends_within(child, std::chrono::seconds(5)));
    EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(5)));
    ::kill(grandchild, SIGKILL);
  }
}

// A child started by a program that ignores SIGHUP (a run under nohup) is not ended by one,
// and a handler the program had before is kept after the child.
TEST(ChildProcess, EndingSignalsAreHandledOnlyWhileAGroupRuns) {
  struct sigaction ignore {}, before {}, after {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  ::sigaction(SIGTERM, nullptr, &before);
  ChildOptions options;
  options.own_process_group = true;
  // The child sends this process a SIGHUP: ignored as before, the run goes on.
  ChildResult hup = run_child({"sh", "-c", "kill -HUP $PPID; echo still"}, options);
  EXPECT_TRUE(hup.exited);
  EXPECT_EQ(hup.out, "still\n");
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  ::sigaction(SIGHUP, &saved, nullptr);
}

}  // namespace
}  // namespace vornik::pilotdeck
