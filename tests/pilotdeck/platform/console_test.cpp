#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../config/test_support.hpp"
#include "platform/console_io.hpp"
#include "platform/env.hpp"
#include "platform/terminal_caps.hpp"
#include "terminal/terminal.hpp"
#include "test_process.hpp"

namespace vornik::pilotdeck {
namespace {

TEST(ConsoleEnvHelpers, TruthyEnv) {
  for (const char* yes : {" YES ", "On", "1", "true", "TRUE"}) EXPECT_TRUE(is_truthy_env(yes)) << yes;
  for (const char* no : {"", "0", "no", "y", "enabled", "off"}) EXPECT_FALSE(is_truthy_env(no)) << no;
  EXPECT_FALSE(is_truthy_env(std::nullopt));
}

TEST(ConsoleEnvHelpers, CleanOptionalStr) {
  EXPECT_EQ(clean_optional_str(std::string("  abc \t")), "abc");
  EXPECT_EQ(clean_optional_str(std::string("   ")), std::nullopt);
  EXPECT_EQ(clean_optional_str(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(clean_optional_str(Json(42)), "42");
  EXPECT_EQ(clean_optional_str(Json(0)), "0");
  EXPECT_EQ(clean_optional_str(Json(false)), "False");
  EXPECT_EQ(clean_optional_str(Json()), std::nullopt);
}

TEST(ConsoleNotice, StyleOnlyWithColour) {
  std::string out;
  auto sink = [&out](std::string_view s) { out += s; };
  console::Console colour({.force_terminal = true, .no_color = false}, sink);
  console::Console plain({.force_terminal = false, .no_color = true}, sink);

  print_console_notice(colour, "Done", "yellow");
  EXPECT_EQ(out, "\x1b[33mDone\x1b[0m\n");
  out.clear();
  print_console_notice(colour, "Done", "");
  print_console_notice(colour, "Done");
  EXPECT_EQ(out, "Done\nDone\n");
  out.clear();
  print_console_notice(plain, "[dim]Done[/dim]", "yellow");  // markup in the text is still read
  EXPECT_EQ(out, "Done\n");
}

// Output made on workers while the loop keeps printing reaches the sink on the loop thread
// only, each line whole and in the order its worker made it, from a copy of the worker's text.
TEST(OutputFromWorkers, ReachesTheSinkOnTheLoopInOrder) {
  constexpr int WORKERS = 4;
  constexpr int LINES = 200;
  boost::asio::io_context loop;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::string> seen;  // unlocked: only the loop may touch it
  int off_loop_calls = 0;
  auto record = [&](std::string_view text) {
    if (std::this_thread::get_id() != loop_thread) ++off_loop_calls;
    seen.emplace_back(text);
  };
  TextSink sink = on_loop(loop.get_executor(), record);
  console::Console like({.force_terminal = true, .no_color = false}, [&](std::string_view bytes) { record(bytes); });
  std::shared_ptr<console::Console> shared(&like, [](console::Console*) {});
  std::shared_ptr<console::Console> from_worker = console_on_loop(loop.get_executor(), shared);

  // The loop draws meanwhile.
  std::function<void(int)> draw = [&](int n) {
    record("draw");
    if (n > 0) boost::asio::post(loop, [&draw, n] { draw(n - 1); });
  };
  boost::asio::post(loop, [&draw] { draw(LINES); });
  auto guard = boost::asio::make_work_guard(loop);
  boost::asio::thread_pool workers(WORKERS);
  for (int w = 0; w < WORKERS; ++w) {
    boost::asio::post(workers, [w, &sink, &from_worker] {
      for (int i = 0; i < LINES; ++i) {
        // A buffer the worker reuses at once: the loop must print its own copy.
        std::string line = "worker " + std::to_string(w) + " line " + std::to_string(i);
        if (i % 2)
          from_worker->print("[bold]" + line + "[/bold]");
        else
          sink(line);
        line.assign(line.size(), '#');
      }
    });
  }
  std::thread finish([&] {
    workers.join();
    guard.reset();
  });
  loop.run();
  finish.join();

  EXPECT_EQ(off_loop_calls, 0);
  std::map<int, int> next;  // per worker, the line expected next
  int draws = 0;
  for (const std::string& text : seen) {
    if (text == "draw") {
      ++draws;
      continue;
    }
    int w = -1, i = -1;
    // A line from the console starts with its style's escape sequence.
    const std::size_t at = text.find("worker ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "worker %d line %d", &w, &i), 2) << text;
    EXPECT_EQ(i, next[w]++) << text;
    EXPECT_EQ(text, i % 2 ? like.render("[bold]worker " + std::to_string(w) + " line " + std::to_string(i) + "[/bold]") + "\n"
                          : "worker " + std::to_string(w) + " line " + std::to_string(i));
  }
  EXPECT_EQ(draws, LINES + 1);
  for (int w = 0; w < WORKERS; ++w) EXPECT_EQ(next[w], LINES) << "worker " << w;
}

TEST(BuildConsole, SettingsFollowPlainOutputAndAnsi) {
  struct Case {
    bool plain_output;
    bool ansi;
    bool terminal;
    bool no_color;
  };
  terminal::Output output;
  for (const auto& c : std::vector<Case>{{true, true, false, true}, {false, true, true, false}, {false, false, false, true}}) {
    auto console = build_console(c.plain_output, testing::caps(true, c.ansi, true, true), output);
    EXPECT_EQ(console->is_terminal(), c.terminal);
    EXPECT_EQ(console->no_color(), c.no_color);
    EXPECT_EQ(console->color_system() == console::ColorSystem::None, c.no_color);
    EXPECT_TRUE(console->soft_wrap());
  }
}

TEST(ConsoleRuntime, StreamsCountAsUtf8OffWindows) {
  initialize_console_runtime();
  EXPECT_TRUE(WINDOWS_UTF8_STREAMS_CONFIGURED);
  EXPECT_FALSE(WINDOWS_VT_ENABLED);
  EXPECT_FALSE(reconfigure_utf8_stream(nullptr));
}

// A process started with its standard streams closed must not let other descriptors take
// their numbers: each closed one is opened on /dev/null.
TEST(ConsoleRuntime, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const auto status = test_support::exit_status_in_fork([] {
    ::close(0);
    ::close(1);
    initialize_console_runtime();
    int probe = ::open("/dev/null", O_RDONLY);  // would be 0 if nothing held it
    char byte;
    bool stdin_is_empty = ::read(0, &byte, 1) == 0;
    bool stdout_writes = ::write(1, "x", 1) == 1;
    return probe > 2 && stdin_is_empty && stdout_writes ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(TerminalCapabilities, NoColorTurnsEscapeSequencesOff) {
  testing::ScopedEnvironment env;
  env.set("NO_COLOR", "1");
  EXPECT_FALSE(TerminalCaps::detect().ansi);
}

// With standard output on a terminal: NO_COLOR holding a truth word, or TERM "dumb" (an
// editor's shell buffer), means no escape sequences; any other TERM, or none, takes them.
TEST(TerminalCapabilities, DumbTerminalTakesNoEscapeSequences) {
  struct Case {
    const char* name;
    std::optional<std::string> term;
    std::optional<std::string> no_color;
    bool ansi;
  };
  const std::vector<Case> cases = {
      {"xterm", "xterm-256color", std::nullopt, true},
      {"no TERM", std::nullopt, std::nullopt, true},
      {"dumb", "dumb", std::nullopt, false},
      {"NO_COLOR", "xterm", "1", false},
      {"NO_COLOR not a truth word", "xterm", "0", true},
  };
  for (const auto& c : cases) {
    testing::ScopedEnvironment env;
    if (c.term)
      env.set("TERM", *c.term);
    else
      env.unset("TERM");
    if (c.no_color) env.set("NO_COLOR", *c.no_color);
    const auto status = test_support::exit_status_in_fork([] {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
      int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      if (slave < 0 || ::dup2(slave, STDOUT_FILENO) < 0) return 2;
      return TerminalCaps::detect().ansi ? 1 : 0;
    });
    EXPECT_EQ(status, c.ansi ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
