#include <gtest/gtest.h>

#include "terminal/line_editor.hpp"

namespace vornik::terminal {
namespace {

Key text(std::string s) { return Key{KeyCode::text, std::move(s)}; }
Key k(KeyCode c) { return Key{c, ""}; }

// Completes the first word against a fixed list, replacing that word wherever the cursor is.
std::vector<Completion> word_completer(std::string_view line, std::size_t) {
  static const std::vector<std::pair<std::string, std::string>> words = {
      {"/attach ", "queue"}, {"/attachments", "list"}, {"/resume ", "resume"}};
  std::size_t end = line.find(' ');
  if (end == std::string_view::npos) end = line.size();
  std::string_view word = line.substr(0, end);
  std::vector<Completion> out;
  if (word.empty() || word[0] != '/') return out;
  for (const auto& [w, meta] : words)
    if (w.rfind(word, 0) == 0) out.push_back(Completion{w, 0, end, w, meta});
  return out;
}

PromptOptions options() {
  PromptOptions o;
  o.message = {{"prompt", "> "}};
  o.placeholder = {{"placeholder", "type here"}};
  o.bottom_toolbar = {{"bottom-toolbar", "bar"}};
  o.completer = word_completer;
  return o;
}

void type(LineEditor& e, std::string_view s) {
  for (char c : s) e.handle(text(std::string(1, c)));
}

TEST(LineEditor, EditsWithCursorMovementAndUtf8) {
  LineEditor e(options());
  type(e, "ac");
  e.handle(k(KeyCode::left));
  e.handle(text("中"));
  EXPECT_EQ(e.text(), "a中c");
  e.handle(k(KeyCode::backspace));
  EXPECT_EQ(e.text(), "ac");
  e.handle(k(KeyCode::home));
  e.handle(k(KeyCode::delete_forward));
  EXPECT_EQ(e.text(), "c");
  e.handle(k(KeyCode::end));
  e.handle(text("é"));
  e.handle(k(KeyCode::left));
  EXPECT_EQ(e.cursor(), 1u);
  e.handle(k(KeyCode::ctrl_d));  // with text, Ctrl+D deletes forward
  EXPECT_EQ(e.text(), "c");
  EXPECT_EQ(e.handle(k(KeyCode::enter)), EditResult::accept);
}

TEST(LineEditor, EndKeysAndInterrupt) {
  LineEditor e(options());
  EXPECT_EQ(e.handle(k(KeyCode::ctrl_d)), EditResult::end_of_input);
  type(e, "x");
  EXPECT_EQ(e.handle(k(KeyCode::ctrl_c)), EditResult::interrupt);
  EXPECT_EQ(e.handle(k(KeyCode::control)), EditResult::none);
}

TEST(LineEditor, PasteStaysOnOneLine) {
  LineEditor e(options());
  e.handle(Key{KeyCode::paste, "a\r\nb\nc\x1b[2J"});
  EXPECT_EQ(e.text(), "a b c[2J");
}

TEST(LineEditor, MenuOpensWhileTypingAndTabMovesThroughIt) {
  LineEditor e(options());
  type(e, "/att");
  ASSERT_EQ(e.completions().size(), 2u);
  EXPECT_FALSE(e.selected());
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.selected(), 0u);
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.selected(), 1u);
  e.handle(k(KeyCode::down));
  EXPECT_EQ(e.selected(), 0u);  // wraps
  e.handle(k(KeyCode::up));
  EXPECT_EQ(e.selected(), 1u);
  EXPECT_EQ(e.handle(k(KeyCode::enter)), EditResult::redraw);  // Enter accepts the row, not the line
  EXPECT_EQ(e.text(), "/attachments");
  EXPECT_TRUE(e.completions().empty());
  EXPECT_EQ(e.handle(k(KeyCode::enter)), EditResult::accept);
}

TEST(LineEditor, EscapeClosesMenuAndSingleCompletionAppliesOnTab) {
  LineEditor e(options());
  type(e, "/r");
  e.handle(k(KeyCode::escape));
  EXPECT_TRUE(e.completions().empty());
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.text(), "/resume ");
  EXPECT_EQ(e.cursor(), e.text().size());
}

TEST(LineEditor, AcceptingCompletionKeepsTypedArgument) {
  LineEditor e(options());
  e.set_text("/res abc", 8);
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.text(), "/resume abc");
  EXPECT_EQ(e.cursor(), 8u);  // after "/resume "

  LineEditor f(options());
  f.set_text("/attach x", 9);
  f.handle(k(KeyCode::tab));
  f.handle(k(KeyCode::tab));  // second row
  f.handle(k(KeyCode::enter));
  EXPECT_EQ(f.text(), "/attachments x");
}

TEST(LineEditor, CompleterRangesOutsideTheLineAreIgnored) {
  PromptOptions o = options();
  o.completer = [](std::string_view, std::size_t) { return std::vector<Completion>{{"x", 0, 99, "x", ""}}; };
  LineEditor e(std::move(o));
  type(e, "ab");
  EXPECT_TRUE(e.completions().empty());
}

std::string row_text(const Line& row) {
  std::string out;
  for (const auto& f : row) out += f.text;
  return out;
}

TEST(LineEditor, RendersPlaceholderThenTextMenuAndToolbar) {
  LineEditor e(options());
  Frame f = e.render(40);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], (Line{{"prompt", "> "}, {"placeholder", "type here"}}));
  EXPECT_EQ(f.cursor->column, 2);
  EXPECT_EQ(row_text(f.lines[1]), "bar" + std::string(37, ' '));  // toolbar fills the width

  type(e, "/at");
  e.handle(k(KeyCode::tab));
  f = e.render(40);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0], (Line{{"prompt", "> "}, {"", "/at"}}));
  EXPECT_EQ(f.cursor->column, 5);
  EXPECT_EQ(f.lines[1], (Line{{"", "  "},
                              {MENU_CURRENT_STYLE, " /attach      "},
                              {MENU_META_CURRENT_STYLE, " queue "}}));
  EXPECT_EQ(f.lines[2], (Line{{"", "  "}, {MENU_STYLE, " /attachments "}, {MENU_META_STYLE, " list  "}}));

  Frame done = e.final_frame();
  EXPECT_EQ(done.lines, (std::vector<Line>{{{"prompt", "> "}, {"", "/at"}}}));
  EXPECT_FALSE(done.cursor);
}

TEST(LineEditor, MenuShowsAtMostConfiguredRowsAroundSelection) {
  PromptOptions o = options();
  o.menu_rows = 2;
  LineEditor e(std::move(o));
  type(e, "/");
  e.handle(k(KeyCode::up));  // selects the last of three
  Frame f = e.render(40);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_NE(row_text(f.lines[1]).find("/attachments"), std::string::npos);
  EXPECT_NE(row_text(f.lines[2]).find("/resume"), std::string::npos);
}

}  // namespace
}  // namespace vornik::terminal
