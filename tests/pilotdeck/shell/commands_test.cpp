/*
 * Tests handle_interactive_command. It checks which lines are taken as commands (true) or left for
 * the agent (false), and what each command prints and does to the fake session, the attachment
 * queue and the upgrade runner. Shell builds a ShellCommandContext over the harness's fakes and
 * its own members, so results are read back from screen, session.calls, session.stopped and
 * pending. The last test covers the parsing and notice helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shell/commands.hpp"
#include "runtime/self_upgrade.hpp"
#include "shell/prompt_line.hpp"
#include "shell_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

// events records each picker call. picked is what the picker returns. running is where the
// context's stoppable points, so a test can see the stop an /upgrade leaves while it runs.
struct Shell : ShellHarness {
  std::vector<std::string> events;  // picker runs
  std::optional<std::string> picked;
  bool rerender = true;
  UpgradeRunner upgrade;
  StoppableCommand running;

  Shell() {
    cfg.language = "en";
    // The test only checks that this URL reaches the upgrade runner unchanged.
    cfg.wheel_server_url = "http://127.0.0.1:9";
  }

  // A fresh context is built per run, so a change to rerender, show_banner or upgrade made before
  // run() is seen by the command.
  ShellCommandContext context() {
    return ShellCommandContext{
        .console = screen.console,
        .renderer = renderer,
        .session = session,
        .show_shell_banner = show_banner,
        .rerender_shell_banner_on_reconnect = rerender,
        .workers = workers,
        .stoppable = &running,
        .upgrade = upgrade,
        .choose_session = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
          events.push_back("picker");
          co_return picked;
        },
    };
  }

  // Returns whether the line was handled as a command rather than sent to the agent.
  bool run(const std::string& line) {
    auto ctx = context();
    return run_to_end(io, handle_interactive_command(line, ctx));
  }

  void queue(std::initializer_list<const char*> paths) {
    for (const char* p : paths) pending.push_back(cargate::LocalAttachment{p, "", ""});
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& a : pending) out.push_back(a.path);
    return out;
  }
};

TEST(ShellCommands, LinesThatAreNotCommandsGoToTheAgent) {
  // Command names are matched exactly and case-sensitively, a tab does not separate the name from
  // an argument, and a slash after other text does not count. So each of these lines goes to the
  // agent with no output and no session call.
  for (const char* line : {"hello", "hello /help", "/HELP", "/foo", "/help2", "/resume\tabc", ""}) {
    Shell s;
    EXPECT_FALSE(s.run(line)) << line;
    EXPECT_EQ(s.screen.take(), "") << line;
    EXPECT_TRUE(s.session.calls.empty()) << line;
  }
}

TEST(ShellCommands, ExitAndQuitSetStopSilently) {
  // Arguments after /exit are ignored; the command only sets the session's stop flag and prints
  // nothing.
  for (const char* line : {"/exit", "/quit", "/exit now"}) {
    Shell s;
    EXPECT_TRUE(s.run(line));
    EXPECT_TRUE(s.session.stopped) << line;
    EXPECT_EQ(s.screen.take(), "");
  }
}

TEST(ShellCommands, HelpListsEveryCompletionRow) {
  // A bare "/" or "/" followed by text shows the same help, which must contain each spec's display
  // text and description.
  for (const char* line : {"/help", "/", "/ anything"}) {
    Shell s;
    EXPECT_TRUE(s.run(line));
    std::string out = s.screen.take();
    for (const auto& command : build_slash_command_specs()) {
      EXPECT_THAT(out, HasSubstr(command.display_text)) << line;
      EXPECT_THAT(out, HasSubstr(command.description)) << line;
    }
  }
}

TEST(ShellCommands, ThreadShowsIdOrPlaceholder) {
  Shell s;
  EXPECT_TRUE(s.run("/thread"));
  EXPECT_EQ(s.screen.take(), "thread_id=(not yet assigned)\n");
  // The thread id is printed literally even when it looks like markup.
  s.session.bound = "t-[bold]1";
  EXPECT_TRUE(s.run("/thread"));
  EXPECT_EQ(s.screen.take(), "thread_id=t-[bold]1\n");
}

TEST(ShellCommands, AttachQueuesPathAsTypedAndListsQueue) {
  Shell s;
  EXPECT_TRUE(s.run("/attach"));
  EXPECT_EQ(s.screen.take(), "Usage: /attach <local_file_path>\n");
  EXPECT_TRUE(s.pending.empty());

  EXPECT_TRUE(s.run("/attachments"));
  EXPECT_EQ(s.screen.take(), "no queued attachments\n");

  // The path is trimmed at both ends, but the space inside it is kept, and queue numbers start at
  // 1.
  EXPECT_TRUE(s.run("/attach   ~/my file.txt "));
  EXPECT_EQ(s.screen.take(), "queued attachment #1: ~/my file.txt\n");
  EXPECT_TRUE(s.run("/attach [red]x.txt"));  // shown literally, not read as markup
  EXPECT_EQ(s.screen.take(), "queued attachment #2: [red]x.txt\n");
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"~/my file.txt", "[red]x.txt"}));

  EXPECT_TRUE(s.run("/attachments"));
  EXPECT_EQ(s.screen.take(), "Queued attachments\n  1. ~/my file.txt\n  2. [red]x.txt\n");
}

TEST(ShellCommands, DetachByIndexOrAll) {
  struct Case {
    const char* line;
    const char* printed;
    std::vector<std::string> left;
  };
  const std::vector<std::string> both{"a.txt", "b.txt"};
  // Indexes are 1-based, so 0, negatives, indexes past the end and numbers too large to parse all
  // give the out-of-range message. Non-integers and a lone "+" give usage, "+1" is accepted, and
  // "ALL" matches case-insensitively. The queue is unchanged on every error.
  const Case cases[] = {
      {"/detach", "Usage: /detach <index|all>\n", both},
      {"/detach 0", "attachment index out of range\n", both},
      {"/detach -1", "attachment index out of range\n", both},
      {"/detach 3", "attachment index out of range\n", both},
      {"/detach 99999999999999999999999999", "attachment index out of range\n", both},
      {"/detach -99999999999999999999999999", "attachment index out of range\n", both},
      {"/detach x", "Usage: /detach <index|all>\n", both},
      {"/detach 1.5", "Usage: /detach <index|all>\n", both},
      {"/detach +", "Usage: /detach <index|all>\n", both},
      {"/detach 2", "removed attachment b.txt\n", {"a.txt"}},
      {"/detach +1", "removed attachment a.txt\n", {"b.txt"}},
      {"/detach ALL", "cleared queued attachments\n", {}},
  };
  for (const auto& c : cases) {
    Shell s;
    s.queue({"a.txt", "b.txt"});
    EXPECT_TRUE(s.run(c.line)) << c.line;
    EXPECT_EQ(s.screen.take(), c.printed) << c.line;
    EXPECT_EQ(s.paths(), c.left) << c.line;
  }
  // "all" on an empty queue still reports the queue as cleared.
  Shell empty;
  EXPECT_TRUE(empty.run("/detach all"));
  EXPECT_EQ(empty.screen.take(), "cleared queued attachments\n");
}

TEST(ShellCommands, NewReconnectsToFreshThread) {
  Shell s;
  s.session.bound = "old";
  EXPECT_TRUE(s.run("/new"));
  // /new reconnects with "new" even though a thread is bound, and the notice names the id the fake
  // session hands out.
  EXPECT_EQ(s.session.calls, (std::vector<std::string>{"reconnect:new"}));
  EXPECT_THAT(s.screen.take(), HasSubstr("started fresh session fresh-1"));
}

TEST(ShellCommands, ResumeWithIdReconnectsToIt) {
  Shell s;
  EXPECT_TRUE(s.run("/resume abc"));
  EXPECT_EQ(s.session.calls, (std::vector<std::string>{"reconnect:abc"}));
  EXPECT_THAT(s.screen.take(), HasSubstr("resuming thread abc"));
}

TEST(ShellCommands, ResumeWithoutIdAsksThePicker) {
  Shell cancelled;
  EXPECT_TRUE(cancelled.run("/resume"));
  // A picker that returns nullopt leads to no reconnect and no output.
  EXPECT_EQ(cancelled.events, (std::vector<std::string>{"picker"}));
  EXPECT_TRUE(cancelled.session.calls.empty());
  EXPECT_EQ(cancelled.screen.take(), "");

  Shell chosen;
  chosen.picked = "t-7";
  EXPECT_TRUE(chosen.run("/resume"));
  EXPECT_EQ(chosen.session.calls, (std::vector<std::string>{"reconnect:t-7"}));
  EXPECT_EQ(chosen.events, (std::vector<std::string>{"picker"}));
}

// With a banner and rerender on, the reconnect reprints the banner with the new thread id. With
// rerender off, no banner is printed at all.
TEST(ShellCommands, BannerRedrawOnlyInPlainShellWithBanner) {
  Shell plain;
  plain.show_banner = true;
  EXPECT_TRUE(plain.run("/resume T-9"));
  EXPECT_THAT(plain.screen.take(), HasSubstr("T-9\n"));  // the banner shows the new thread

  Shell editor;
  editor.show_banner = true;
  editor.rerender = false;
  EXPECT_TRUE(editor.run("/new"));
  EXPECT_THAT(editor.screen.take(), ::testing::Not(HasSubstr("Vornik")));
}

TEST(ShellCommands, ReconnectFailurePassesOn) {
  Shell s;
  s.session.fail_reconnect = true;
  // A reconnect failure propagates out of the command, and the fake has logged each call before it
  // threw.
  EXPECT_THROW(s.run("/resume abc"), std::runtime_error);
  EXPECT_THROW(s.run("/new"), std::runtime_error);
  EXPECT_EQ(s.session.calls, (std::vector<std::string>{"reconnect:abc", "reconnect:new"}));
}

TEST(ShellCommands, InterruptAwaitsTheClient) {
  Shell s;
  EXPECT_TRUE(s.run("/interrupt"));
  EXPECT_EQ(s.session.calls, (std::vector<std::string>{"interrupt"}));
  EXPECT_EQ(s.screen.take(), "");
}

// what() is empty, so the failure report must fall back on the exception's type name, as checked
// at the end of the next test.
struct EmptyError : std::exception {
  const char* what() const noexcept override { return ""; }
};

// The upgrade runs on a thread other than the one that runs io. Its output reaches the screen, and
// a failure is reported with a hint and the error text, while the shell keeps running.
TEST(ShellCommands, UpgradeRunsOnWorkerAndFailureIsReported) {
  Shell ok;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::string url;
  ok.upgrade = [&](const std::string& u, console::Console& c, int) {
    ran_on = std::this_thread::get_id();
    url = u;
    c.print("upgraded");
  };
  EXPECT_TRUE(ok.run("/upgrade"));
  EXPECT_TRUE(ran_on != loop_thread);
  EXPECT_EQ(url, "http://127.0.0.1:9");
  EXPECT_EQ(ok.screen.take(), "upgraded\n");

  Shell failing;
  failing.upgrade = [](const std::string&, console::Console&, int) { throw std::runtime_error("no wheel"); };
  EXPECT_TRUE(failing.run("/upgrade"));
  std::string out = failing.screen.take();
  EXPECT_THAT(out, HasSubstr("Upgrade failed."));
  EXPECT_THAT(out, HasSubstr("Check the wheel server URL and network connectivity, then retry."));
  EXPECT_THAT(out, HasSubstr("no wheel"));
  EXPECT_FALSE(failing.session.stopped);

  Shell nameless;
  nameless.upgrade = [](const std::string&, console::Console&, int) { throw EmptyError(); };
  EXPECT_TRUE(nameless.run("/upgrade"));
  EXPECT_THAT(nameless.screen.take(), HasSubstr("EmptyError"));
}

// Ctrl+C during /upgrade reaches the installer through the stop the command leaves while it
// runs: the installer ends, the shell says so and goes on.
TEST(ShellCommands, AStoppedUpgradeSaysSoAndTheShellGoesOn) {
  Shell s;
  std::atomic<bool> started{false};
  // The fake installer waits up to 10 s for stop_fd to become readable and then throws
  // UpgradeInterrupted, the way an installer that has been stopped ends.
  s.upgrade = [&started](const std::string&, console::Console&, int stop_fd) {
    started = true;
    pollfd p{stop_fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("never stopped");
    throw UpgradeInterrupted();
  };
  EXPECT_FALSE(s.running.stop);
  bool done = false;
  auto ctx = s.context();
  auto command = [&]() -> boost::asio::awaitable<void> {
    auto op = handle_interactive_command("/upgrade", ctx);
    co_await std::move(op);
    done = true;
  };
  boost::asio::co_spawn(s.io, command(), boost::asio::detached);
  // The installer runs on another thread, so io is pumped in 10 ms steps, for up to 5 s, until the
  // installer has started.
  for (int i = 0; i < 500 && !started; ++i) s.io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  ASSERT_TRUE(s.running.stop);  // what a Ctrl+C now stops
  // Triggering the stop makes stop_fd readable, which releases the poll in the fake installer.
  s.running.stop->trigger();
  for (int i = 0; i < 500 && !done; ++i) s.io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  const std::string out = s.screen.take();
  EXPECT_THAT(out, HasSubstr("Upgrade interrupted."));
  EXPECT_THAT(out, Not(HasSubstr("Upgrade failed.")));
  EXPECT_FALSE(s.session.stopped);
  EXPECT_FALSE(s.running.stop);  // nothing left for the next Ctrl+C
}

TEST(ShellCommands, SplitShellCommand) {
  using P = std::pair<std::string, std::string>;
  // The command is split off at the first run of spaces, and the rest is trimmed. A leading space
  // leaves no command and keeps the whole line as the rest. A tab does not split.
  EXPECT_EQ(split_shell_command("/attach  my file.txt "), P("/attach", "my file.txt"));
  EXPECT_EQ(split_shell_command("/thread"), P("/thread", ""));
  EXPECT_EQ(split_shell_command(""), P("", ""));
  EXPECT_EQ(split_shell_command(" /x y"), P("", "/x y"));
  EXPECT_EQ(split_shell_command("/resume\tid"), P("/resume\tid", ""));
  // An empty or missing id gives the bare notice, and an empty resume id still keeps the trailing
  // space.
  EXPECT_EQ(build_new_session_notice(std::nullopt), "started fresh session");
  EXPECT_EQ(build_new_session_notice(std::string()), "started fresh session");
  EXPECT_EQ(build_resume_request_notice(""), "resuming thread ");
}

}  // namespace
}  // namespace vornik::pilotdeck
