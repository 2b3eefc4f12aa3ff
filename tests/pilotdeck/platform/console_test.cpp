#include <fcntl.h>
#include <unistd.h>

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
