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
  EXPECT_TRUE(should_hide_session_details(args, {{"channel", "lark"}}));

  struct Case {
    const char* name;
    const char* value;
    bool hidden;
  };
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
  int loader_calls = 0;
  bool loadable = true;
  set_line_editor_loader([&] {
    ++loader_calls;
    return loadable;
  });
  ParsedArgs args;
  {
    testing::ScopedTerminal term(true, true, true, true);
    EXPECT_TRUE(should_use_prompt_shell(args));
    loadable = false;
    EXPECT_FALSE(should_use_prompt_shell(args));
    env.set("VORNIK_DISABLE_PROMPT_SHELL", "1");
    args.prompt_shell = true;
    EXPECT_FALSE(should_use_prompt_shell(args));
    env.unset("VORNIK_DISABLE_PROMPT_SHELL");
  }
  {
    testing::ScopedTerminal term(false, true, true, true);
    loader_calls = 0;
    EXPECT_TRUE(should_use_prompt_shell(args));  // forced by the option without any check
    args.prompt_shell = false;
    EXPECT_FALSE(should_use_prompt_shell(args));
    env.set("VORNIK_ENABLE_PROMPT_SHELL", "on");
    EXPECT_TRUE(should_use_prompt_shell(args));
    EXPECT_EQ(loader_calls, 0);
  }
  set_line_editor_loader(nullptr);
}

TEST(RunModes, OneShotNonInteractiveAndPlain) {
  testing::ScopedEnvironment env;
  ParsedArgs args;
  args.query = "   ";
  EXPECT_FALSE(is_one_shot_query(args));
  {
    testing::ScopedTerminal term(true, true, true, true);
    EXPECT_FALSE(should_use_non_interactive(args));
    EXPECT_FALSE(should_use_plain_output(args));
    args.query = "hi";
    EXPECT_TRUE(is_one_shot_query(args));
    EXPECT_TRUE(should_use_non_interactive(args));  // a one-shot query typed on a terminal
    args.query.reset();
    EXPECT_TRUE(should_use_non_interactive(args, {{"channel", "feishu"}}));
    EXPECT_TRUE(should_use_plain_output(args, {{"channel", "feishu"}}));
    args.non_interactive = args.plain_output = true;
    EXPECT_TRUE(should_use_non_interactive(args));
    EXPECT_TRUE(should_use_plain_output(args));
  }
  args = ParsedArgs{};
  {
    testing::ScopedTerminal redirected(false, false, true, false);
    EXPECT_TRUE(should_use_non_interactive(args));
    EXPECT_TRUE(should_use_plain_output(args));
  }
  {
    testing::ScopedTerminal no_unicode(true, true, false, true);
    EXPECT_TRUE(should_use_plain_output(args));
  }
  {
    TerminalProbe failing = terminal_probe();
    testing::ScopedTerminal term(true, true, true, true);
    terminal_probe().stdout_is_terminal = []() -> bool { throw std::runtime_error("closed"); };
    EXPECT_TRUE(should_use_plain_output(args));
  }
}

TEST(RunModes, IdleFinishSeconds) {
  ParsedArgs args;
  EXPECT_EQ(resolve_idle_finish_seconds(args, true), 0.0);
  for (auto [given, expected] : std::vector<std::pair<double, double>>{{-5, 0}, {2.5, 2.5}, {0, 0}, {NAN, 0}}) {
    args.idle_finish_seconds = given;
    EXPECT_EQ(resolve_idle_finish_seconds(args, true), expected);
    EXPECT_EQ(resolve_idle_finish_seconds(args, false), expected);
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
