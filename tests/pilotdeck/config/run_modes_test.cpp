/*
 * Tests the choices that shape a run. These cover whether the --config payload marks an OpenClaw
 * or Feishu/Lark host, which thread source is put into the payload, and whether to hide session
 * details. They also cover whether to use the prompt shell, run non-interactively, print plain
 * output, show the shell banner, and how long to wait for an idle finish. Each helper takes
 * ParsedArgs, TerminalCaps built by testing::caps and an optional payload, and decide_run_modes
 * combines the answers into one RunModes record. Tests that read environment variables hold a
 * ScopedEnvironment while setting them.
 */
#include <cmath>

#include "config/payload.hpp"
#include "config/run_modes.hpp"
#include "test_support.hpp"

namespace vornik::pilotdeck {
namespace {

TEST(OpenclawDetection, Table) {
  struct Case {
    Json payload;
    bool hosted;
  };
  // A lone "openclaw" or "feishu" string does not count, but the two together, or one of them with
  // "channel", does. In objects, platform or channel keys match Lark or OpenClaw in any case,
  // while "source" keys and non-string values do not. A string under any key that names both
  // counts, and nested arrays and objects are searched.
  const std::vector<Case> cases = {
      {nullptr, false},
      {"OpenClaw Feishu bot", true},
      {"openclaw", false},
      {"feishu", false},
      {"openclaw-channel", true},
      {"Channel:Feishu", true},
      {{{"platform", "Lark"}}, true},
      {{{"Platform_Name", "OPENCLAW"}}, true},
      {{{"source", "feishu"}}, false},
      {{{"source", "openclaw-cli"}}, false},
      {{{"channel", 1}}, false},
      {{{"note", "openclaw on lark"}}, true},
      {Json::parse(R"({"a": [{"b": [{"channel": "feishu"}]}]})"), true},
      {Json::object(), false},
      {Json::array(), false},
      {5, false},
      {true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(config_indicates_openclaw_feishu(c.payload), c.hosted) << c.payload.dump();
}

TEST(OpenclawDetection, DepthLimit) {
  Json nested = Json::object({{"channel", "feishu"}});
  // With MAX_JSON_DEPTH + 5 array levels the matching object is out of reach, so the detection
  // gives false.
  for (int i = 0; i < MAX_JSON_DEPTH + 5; ++i) nested = Json::array({nested});
  EXPECT_FALSE(config_indicates_openclaw_feishu(nested));
}

TEST(InjectThreadSource, Table) {
  testing::ScopedEnvironment env;
  struct Case {
    Json payload;
    std::optional<std::string> pilotdeck_source;
    Json expected;
  };
  // Without PILOTDECK_SOURCE the source is "vornik-cli", or "openclaw" for a Feishu host; a
  // non-blank PILOTDECK_SOURCE is trimmed and wins over both. A payload with a "client" key is
  // left alone, an empty source is replaced, thread_source does not stop the source from being
  // added, an array passes through unchanged, and null becomes a new object.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, {{"source", "vornik-cli"}}},
      {{{"channel", "feishu"}}, std::nullopt, {{"channel", "feishu"}, {"source", "openclaw"}}},
      {{{"a", 1}}, "  my-bot ", {{"a", 1}, {"source", "my-bot"}}},
      {{{"channel", "feishu"}}, "my-bot", {{"channel", "feishu"}, {"source", "my-bot"}}},
      {{{"a", 1}}, "   ", {{"a", 1}, {"source", "vornik-cli"}}},
      {{{"client", "x"}}, std::nullopt, {{"client", "x"}}},
      {{{"source", ""}}, std::nullopt, {{"source", "vornik-cli"}}},
      {{{"thread_source", 0}}, std::nullopt, {{"thread_source", 0}, {"source", "vornik-cli"}}},
      {{{"thread_source", " "}}, std::nullopt, {{"thread_source", " "}, {"source", "vornik-cli"}}},
      {{{"Source", "openclaw"}}, std::nullopt, {{"Source", "openclaw"}, {"source", "openclaw"}}},
      {Json::array({1}), std::nullopt, Json::array({1})},
  };
  for (const auto& c : cases) {
    if (c.pilotdeck_source) {
      env.set("PILOTDECK_SOURCE", *c.pilotdeck_source);
    } else {
      env.unset("PILOTDECK_SOURCE");
    }
    EXPECT_EQ(inject_default_thread_source(c.payload), c.expected) << c.payload.dump();
  }
}

TEST(HideSessionDetails, FlagsEnvironmentAndHost) {
  testing::ScopedEnvironment env;
  ParsedArgs args;
  EXPECT_FALSE(should_hide_session_details(args));
  args.hide_session_details = true;
  EXPECT_TRUE(should_hide_session_details(args));
  args.hide_session_details = false;
  // A payload naming a Lark channel hides details even without the flag.
  EXPECT_TRUE(should_hide_session_details(args, {{"channel", "lark"}}));

  struct Case {
    const char* name;
    const char* value;
    bool hidden;
  };
  // Going by these rows, a set upper-case FEISHU or LARK name hides details even with the value
  // "0", and an empty value or a lower-case name does not. PILOTDECK_HIDE_SESSION_DETAILS is read
  // as a switch, so "0" turns it off.
  for (const auto& c : std::vector<Case>{{"RUNNING_IN_FEISHU", "0", true},
                                         {"FEISHU_FOO", "", false},
                                         {"LARK_BOT", "1", true},
                                         {"PILOTDECK_HIDE_SESSION_DETAILS", "yes", true},
                                         {"PILOTDECK_HIDE_SESSION_DETAILS", "0", false},
                                         {"feishu_x", "1", false}}) {
    testing::ScopedEnvironment inner;
    inner.set(c.name, c.value);
    EXPECT_EQ(should_hide_session_details(args), c.hidden) << c.name << "=" << c.value;
    inner.unset(c.name);
  }
}

TEST(PromptShell, SwitchesAndTerminalChecks) {
  testing::ScopedEnvironment env;
  ParsedArgs args;
  const TerminalCaps tty = testing::caps(true, true, true, true);
  // With all four capabilities true the shell is used; turning off the line editor, or either the
  // second or the third capability, disables it.
  EXPECT_TRUE(should_use_prompt_shell(args, tty));
  EXPECT_FALSE(should_use_prompt_shell(args, testing::caps(true, true, true, true, /*line_editor=*/false)));
  EXPECT_FALSE(should_use_prompt_shell(args, testing::caps(true, false, true, true)));
  EXPECT_FALSE(should_use_prompt_shell(args, testing::caps(true, true, false, true)));
  // The disable variable wins even over --prompt-shell.
  env.set("VORNIK_DISABLE_PROMPT_SHELL", "1");
  args.prompt_shell = true;
  EXPECT_FALSE(should_use_prompt_shell(args, tty));
  env.unset("VORNIK_DISABLE_PROMPT_SHELL");

  const TerminalCaps piped = testing::caps(false, true, true, true, false);
  // With the option given, the piped capabilities are not checked at all.
  EXPECT_TRUE(should_use_prompt_shell(args, piped));  // forced by the option without any check
  args.prompt_shell = false;
  EXPECT_FALSE(should_use_prompt_shell(args, piped));
  // The enable variable forces the shell just as the option does, again without terminal checks.
  env.set("VORNIK_ENABLE_PROMPT_SHELL", "on");
  EXPECT_TRUE(should_use_prompt_shell(args, piped));
}

TEST(RunModes, OneShotNonInteractiveAndPlain) {
  testing::ScopedEnvironment env;
  ParsedArgs args;
  // A query that is only spaces is not a one-shot query, so a terminal run stays interactive with
  // rich output.
  args.query = "   ";
  EXPECT_FALSE(is_one_shot_query(args));
  const TerminalCaps tty = testing::caps(true, true, true, true);
  EXPECT_FALSE(should_use_non_interactive(args, tty));
  EXPECT_FALSE(should_use_plain_output(args, tty));
  args.query = "hi";
  EXPECT_TRUE(is_one_shot_query(args));
  EXPECT_TRUE(should_use_non_interactive(args, tty));  // a one-shot query typed on a terminal
  args.query.reset();
  // A Feishu channel in the payload forces both non-interactive mode and plain output, even on a
  // full terminal.
  EXPECT_TRUE(should_use_non_interactive(args, tty, {{"channel", "feishu"}}));
  EXPECT_TRUE(should_use_plain_output(args, tty, {{"channel", "feishu"}}));
  args.non_interactive = args.plain_output = true;
  EXPECT_TRUE(should_use_non_interactive(args, tty));
  EXPECT_TRUE(should_use_plain_output(args, tty));

  args = ParsedArgs{};
  const TerminalCaps redirected = testing::caps(false, false, true, false);
  // When the first two capabilities are false the run becomes non-interactive with plain output,
  // even with no options.
  EXPECT_TRUE(should_use_non_interactive(args, redirected));
  EXPECT_TRUE(should_use_plain_output(args, redirected));
  EXPECT_TRUE(should_use_plain_output(args, testing::caps(true, true, false, true)));  // no Unicode
}

TEST(RunModes, ShellBannerOnlyForAnInteractiveRunWithoutAQuery) {
  ParsedArgs none;
  ParsedArgs blank;
  blank.query = "   ";
  ParsedArgs query;
  query.query = "hi";
  // The banner needs an interactive run (false as the second argument) and no real query; a blank
  // query counts as none.
  EXPECT_FALSE(should_render_shell_banner(none, true));
  EXPECT_TRUE(should_render_shell_banner(none, false));
  EXPECT_TRUE(should_render_shell_banner(blank, false));
  EXPECT_FALSE(should_render_shell_banner(query, false));
}

TEST(RunModes, DecidedTogetherFromTheCapabilities) {
  testing::ScopedEnvironment env;
  ParsedArgs args;
  // An empty payload on a full terminal gives the interactive shell with rich output, the banner
  // and live status.
  RunModes shell = decide_run_modes(args, testing::caps(true, true, true, true), Json::object());
  EXPECT_TRUE(shell.use_prompt_shell);
  EXPECT_FALSE(shell.non_interactive);
  EXPECT_FALSE(shell.plain_output);
  EXPECT_TRUE(shell.show_shell_banner);
  EXPECT_TRUE(shell.base_live_status_enabled);
  // A shell on a terminal without escape sequences shows no animated status.
  EXPECT_FALSE(decide_run_modes(args, testing::caps(true, false, true, true), Json::object()).base_live_status_enabled);

  args.query = "hi";
  args.idle_finish_seconds = 2.5;
  // A one-shot query, redirected capabilities and a Lark channel together give non-interactive
  // plain output with hidden details and no banner; live status stays enabled, and the given idle
  // time is kept.
  RunModes one_shot = decide_run_modes(args, testing::caps(false, false, true, false), {{"channel", "lark"}});
  EXPECT_TRUE(one_shot.non_interactive);
  EXPECT_TRUE(one_shot.plain_output);
  EXPECT_FALSE(one_shot.show_shell_banner);
  EXPECT_TRUE(one_shot.hide_session_details);
  EXPECT_TRUE(one_shot.base_live_status_enabled);
  EXPECT_EQ(one_shot.idle_finish_seconds, 2.5);
}

TEST(RunModes, IdleFinishSeconds) {
  ParsedArgs args;
  // An idle time that is not set gives 0 whatever the flag; negative values and NaN are clamped to
  // 0, and the flag does not change any result here.
  EXPECT_EQ(resolve_idle_finish_seconds(args, true), 0.0);
  for (auto [given, expected] : std::vector<std::pair<double, double>>{{-5, 0}, {2.5, 2.5}, {0, 0}, {NAN, 0}}) {
    args.idle_finish_seconds = given;
    EXPECT_EQ(resolve_idle_finish_seconds(args, true), expected);
    EXPECT_EQ(resolve_idle_finish_seconds(args, false), expected);
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
