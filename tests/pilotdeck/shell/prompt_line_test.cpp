/*
 * Checks the prompt line's helpers: shortening the thread label, the toolbar and prompt fragments,
 * slash-command completion rows and how tab acceptance edits the line, and how
 * configure_line_editor_runtime sets the CPR environment switch. Table cases stream their input on
 * failure so a broken row is named.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "scoped_env.hpp"
#include "shell/prompt_line.hpp"
#include "terminal/line_editor.hpp"

namespace vornik::pilotdeck {
namespace {

TEST(PromptLine, ShortThreadLabel) {
  struct Case {
    std::optional<std::string> id;
    bool hide;
    std::string label;
  };
  // Missing or empty ids read as awaiting metadata, and hide wins over any id. Ids of up to 12
  // characters are shown whole; longer ones keep the first 8 and last 4 around "...", e.g.
  // "1234567890123" becomes "12345678...0123".
  const std::vector<Case> cases = {
      {std::nullopt, false, "(awaiting metadata)"},
      {"", false, "(awaiting metadata)"},
      {"abc", true, "(hidden)"},
      {"123456789012", false, "123456789012"},
      {"1234567890123", false, "12345678...0123"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", false, "0f8fad5b...950e"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_thread_label(c.id, c.hide), c.label) << c.id.value_or("<none>");
}

// A missing language shows "-", and the attachments segment appears only for a nonzero count. The
// fourth field set to true hides the thread id.
TEST(PromptLine, Toolbar) {
  EXPECT_EQ(build_interactive_toolbar({std::nullopt, std::nullopt, 0}),
            "language - | thread (awaiting metadata) | type / for commands | /new fresh session");
  EXPECT_EQ(build_interactive_toolbar({"zh", "t1", 1}),
            "language zh | thread t1 | attachments 1 queued | type / for commands | /new fresh session");
  EXPECT_EQ(build_interactive_toolbar({"en", "t1", 3, true}),
            "language en | thread (hidden) | attachments 3 queued | type / for commands | /new fresh session");
  EXPECT_EQ(build_prompt_toolbar_formatted({"", "t", 0}).front().style, "bottom-toolbar");
  EXPECT_EQ(build_prompt_placeholder_formatted(),
            (terminal::Fragments{{"placeholder", "Ask Vornik anything or type / for commands"}}));
  EXPECT_EQ(build_prompt_message(), (terminal::Fragments{{"prompt", "> "}}));
}

std::vector<std::string> displays(const std::vector<terminal::Completion>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.display);
  return out;
}

// Rows come in spec order for every spec whose command word starts with what was typed. Leading
// spaces are allowed, matching is case-sensitive, a slash after other text offers nothing, and
// "/quit" matches no spec.
TEST(PromptLine, CompletionRows) {
  auto specs = build_slash_command_specs();
  ASSERT_EQ(specs.size(), 12u);
  struct Case {
    std::string line;
    std::size_t cursor;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"/att", 4, {"/attach <path>", "/attachments"}},
      {"/attach", 7, {"/attach <path>", "/attachments"}},
      {"  /he", 5, {"/help"}},
      {"/HELP", 5, {}},
      {"/quit", 5, {}},
      {"hello /help", 11, {}},
      {"/resume abc", 11, {"/resume <thread_id>"}},  // the command word decides while an argument is typed
      {"/th", 3, {"/thread", "/thinking"}},
  };
  for (const auto& c : cases) EXPECT_EQ(displays(slash_command_completions(c.line, c.cursor, specs)), c.rows) << c.line;

  // A lone "/" lists all 12 specs in order, each row inserting the spec's insert_text and showing
  // its description.
  auto all = slash_command_completions("/", 1, specs);
  ASSERT_EQ(all.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(all[i].text, specs[i].insert_text);
    EXPECT_EQ(all[i].meta, specs[i].description);
  }

  // The replaced range starts after the two leading spaces and ends at the cursor, so only "/he"
  // is replaced.
  auto help = slash_command_completions("  /he", 5, specs);
  EXPECT_EQ(help[0].replace_begin, 2u);  // replaces the three typed characters
  EXPECT_EQ(help[0].replace_end, 5u);
}

// Tab accepts the first row. The cursor lands just after the completed command word and its
// separating space (8 for "/resume "), even when it started inside the word, and a following
// argument is kept.
TEST(PromptLine, AcceptingCompletionReplacesOnlyTheCommandWord) {
  struct Case {
    std::string line;
    std::size_t cursor;
    std::string after;
    std::size_t cursor_after;
  };
  const std::vector<Case> cases = {
      {"/res", 4, "/resume ", 8},
      {"/res abc", 8, "/resume abc", 8},    // the argument survives
      {"/res abc", 2, "/resume abc", 8},    // cursor inside the word
      {"  /thr", 6, "  /thread", 9},
  };
  for (const auto& c : cases) {
    // A fresh editor per case keeps one case's text and cursor from leaking into the next.
    terminal::LineEditor editor(build_prompt_options({"en", "t", 0}));
    editor.set_text(c.line, c.cursor);
    editor.handle(terminal::Key{terminal::KeyCode::tab, ""});
    EXPECT_EQ(editor.text(), c.after) << c.line;
    EXPECT_EQ(editor.cursor(), c.cursor_after) << c.line;
  }
}

// Three passes: with VORNIK_ENABLE_PROMPT_CPR set, TERMINAL_NO_CPR_ENV stays unset; with the
// opt-in gone, an existing value "0" is kept; with both unset, the switch is set to "1".
TEST(CprSwitch, SetsOwnSwitchOnlyWhenAllowedAndUnset) {
  test_support::ScopedEnv env;
  env.set("VORNIK_ENABLE_PROMPT_CPR", "on");
  env.unset(TERMINAL_NO_CPR_ENV);
  configure_line_editor_runtime();
  EXPECT_EQ(std::getenv(TERMINAL_NO_CPR_ENV), nullptr);

  env.unset("VORNIK_ENABLE_PROMPT_CPR");
  env.set(TERMINAL_NO_CPR_ENV, "0");
  configure_line_editor_runtime();
  EXPECT_STREQ(std::getenv(TERMINAL_NO_CPR_ENV), "0");

  env.unset(TERMINAL_NO_CPR_ENV);
  configure_line_editor_runtime();
  EXPECT_STREQ(std::getenv(TERMINAL_NO_CPR_ENV), "1");
}

}  // namespace
}  // namespace vornik::pilotdeck
