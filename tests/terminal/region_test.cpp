#include <gtest/gtest.h>

#include "screen_model.hpp"
#include "terminal/screen.hpp"
#include "terminal/text.hpp"

namespace vornik::terminal {
namespace {

Line plain(std::string s) { return Line{{"", std::move(s)}}; }

std::string row_text(const Line& row) {
  std::string out;
  for (const auto& f : row) out += f.text;
  return out;
}

TEST(Sgr, MapsLooksToParameters) {
  EXPECT_EQ(sgr(Style{}), "\x1b[0m");
  EXPECT_EQ(sgr(Style{.bold = true, .fg = Color::bright_cyan}), "\x1b[0;1;96m");
  EXPECT_EQ(sgr(Style{.italic = true, .fg = Color::bright_black}), "\x1b[0;3;90m");
  EXPECT_EQ(sgr(Style{.fg = Color::bright_black, .bg = Color::black}), "\x1b[0;90;40m");
  EXPECT_EQ(sgr(Style{.reverse = true, .bg = Color::bright_white}), "\x1b[0;7;107m");
}

TEST(StyleSheet, LaterClassesOverrideEarlierOnes) {
  StyleSheet sheet{{"a", Style{.bold = true, .fg = Color::red}}, {"b", Style{.fg = Color::green}}};
  EXPECT_EQ(sheet.resolve("a b"), (Style{.bold = true, .fg = Color::green}));
  EXPECT_EQ(sheet.resolve("unknown"), Style{});
}

TEST(SplitLines, BreaksAtLineFeedsAndDropsControls) {
  auto lines = split_lines({{"x", "one\ntw"}, {"y", "o\x1b[2J\tend\n"}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Line{{"x", "one"}}));
  EXPECT_EQ(lines[1], (Line{{"x", "tw"}, {"y", "o[2J end"}}));
  EXPECT_TRUE(lines[2].empty());
}

TEST(LayoutFrame, WrapsRowsAndPlacesCursor) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    int cursor_col;
    std::vector<std::string> rows;
    Cursor cursor;
  };
  const std::vector<Case> cases = {
      {"fits", "abc", 10, 3, {"abc"}, {0, 3}},
      {"wraps", "abcdefg", 5, 7, {"abcde", "fg"}, {1, 2}},
      {"cursor inside first row", "abcdefg", 5, 1, {"abcde", "fg"}, {0, 1}},
      {"wide char not split", "abcd中", 5, 6, {"abcd", "中"}, {1, 2}},
      {"cursor after full row", "abcd", 4, 4, {"abcd", ""}, {1, 0}},
  };
  for (const auto& c : cases) {
    Layout l = layout_frame(Frame{{plain(c.text)}, Cursor{0, c.cursor_col}}, c.width);
    std::vector<std::string> rows;
    for (const auto& r : l.rows) rows.push_back(row_text(r));
    EXPECT_EQ(rows, c.rows) << c.name;
    ASSERT_TRUE(l.cursor) << c.name;
    EXPECT_EQ(l.cursor->row, c.cursor.row) << c.name;
    EXPECT_EQ(l.cursor->column, c.cursor.column) << c.name;
  }
}

TEST(FitLine, CutsAndPads) {
  Line l{{"a", "héllo"}, {"b", "中"}};
  EXPECT_EQ(fit_line(l, 6), (Line{{"a", "héllo"}}));  // the wide char does not fit in one cell
  EXPECT_EQ(fit_line(l, 9, std::string("b")), (Line{{"a", "héllo"}, {"b", "中  "}}));
}

class RegionRendererTest : public ::testing::Test {
 protected:
  RegionRenderer r{StyleSheet{{"p", Style{.bold = true}}}};
  Frame two_lines{{Line{{"p", "> "}, {"", "hi"}}, plain("bar")}, Cursor{0, 4}};
};

TEST_F(RegionRendererTest, FirstDrawStartsAtCurrentLineAndPlacesCursor) {
  EXPECT_EQ(r.draw(two_lines, 80, 24),
            "\x1b[?25l\x1b[?7l\r\x1b[K"
            "\x1b[0;1m> \x1b[0mhi\r\n\x1b[Kbar"
            "\x1b[?7h\r\x1b[1A\x1b[4C\x1b[?25h");
  EXPECT_EQ(r.rows(), 2);
}

TEST_F(RegionRendererTest, RedrawGoesBackToTheRegionTop) {
  r.draw(Frame{{plain("a"), plain("b"), plain("c")}, Cursor{2, 1}}, 80, 24);
  // The rows the old drawing had below the new one are cleared one by one.
  EXPECT_EQ(r.draw(Frame{{plain("x")}, Cursor{0, 0}}, 80, 24),
            "\x1b[?25l\x1b[?7l\r\x1b[2A\x1b[Kx\r\n\x1b[K\r\n\x1b[K\x1b[2A\x1b[?7h\r\x1b[?25h");
}

TEST_F(RegionRendererTest, EraseClearsFromTheTopDown) {
  r.draw(Frame{{plain("a"), plain("b")}, std::nullopt}, 80, 24);  // hidden cursor rests on the top row
  EXPECT_EQ(r.erase(), "\r\x1b[K\r\n\x1b[K\x1b[1A\x1b[?25h");
  EXPECT_FALSE(r.drawn());
  EXPECT_EQ(r.erase(), "");
}

TEST_F(RegionRendererTest, LeaveMovesBelowTheDrawing) {
  r.draw(two_lines, 80, 24);
  EXPECT_EQ(r.leave(), "\x1b[1B\r\n\x1b[?25h");
  // Next drawing is a new region starting where leave() put the cursor.
  EXPECT_EQ(r.draw(Frame{{plain("z")}, std::nullopt}, 80, 24), "\x1b[?25l\x1b[?7l\r\x1b[Kz\x1b[?7h\r");
}

TEST_F(RegionRendererTest, TallFrameKeepsWindowAroundCursor) {
  Frame tall{{plain("1"), plain("2"), plain("3"), plain("4")}, Cursor{3, 0}};
  EXPECT_EQ(r.draw(tall, 80, 3), "\x1b[?25l\x1b[?7l\r\x1b[K3\r\n\x1b[K4\x1b[?7h\r\x1b[?25h");
  EXPECT_EQ(r.rows(), 2);
}

// After a resize the terminal has rewrapped what was drawn: the next drawing must start from
// the region's top as it is now, or copies of the old rows stay behind.
TEST_F(RegionRendererTest, ResizeFindsTheTopOfRewrappedRows) {
  struct Case {
    const char* name;
    Frame frame;
    int new_width;
    std::string erase;
  };
  const std::vector<Case> cases = {
      {"cursor on a short first row: nothing moves", Frame{{plain("> hi"), plain(std::string(40, 'x'))}, Cursor{0, 4}}, 20,
       "\r\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[2A\x1b[?25h"},
      {"cursor past the new width goes down with its row", Frame{{plain("> " + std::string(30, 'a')), plain("bar")}, Cursor{0, 32}},
       20, "\r\x1b[1A\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[2A\x1b[?25h"},
      {"rows above the cursor wrap into several", Frame{{plain(std::string(30, 'a')), plain("xy")}, Cursor{1, 2}}, 20,
       "\r\x1b[2A\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[2A\x1b[?25h"},
      {"a wider terminal keeps the rows", Frame{{plain(std::string(30, 'a')), plain("xy")}, Cursor{1, 2}}, 100,
       "\r\x1b[1A\x1b[K\r\n\x1b[K\x1b[1A\x1b[?25h"},
  };
  for (const auto& c : cases) {
    RegionRenderer renderer;
    renderer.draw(c.frame, 40, 24);
    renderer.resized(c.new_width, 24);
    EXPECT_EQ(renderer.erase(), c.erase) << c.name;
  }
  // draw() notices a new width by itself.
  RegionRenderer renderer;
  renderer.draw(Frame{{plain(std::string(30, 'a')), plain("xy")}, Cursor{1, 2}}, 40, 24);
  EXPECT_EQ(renderer.draw(Frame{{plain("z")}, Cursor{0, 1}}, 20, 24).substr(0, 19), "\x1b[?25l\x1b[?7l\r\x1b[2A\x1b[K");
}

// A block cursor drawn as a character after typed text stays in its own cell whatever the text
// ends with: terminals draw what follows a joiner into the joiner's cell, even across a change
// of colour, so a joiner at a fragment's edge is not drawn.
TEST(RegionRenderer, CharacterAfterATextStaysInItsOwnCellWhateverTheTextEndsWith) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // the text as the screen shows it
  };
  const std::vector<Case> cases = {
      {"a joined emoji cut after its joiner", "答案👍🏽👨‍👩‍👧‍", "答案👍🏽👨‍👩‍👧"},
      {"a joiner alone", "\u200d", ""},
      {"a joiner first", "\u200dab", "ab"},
      {"joiners in the middle stay", "👨‍👩‍👧‍👦", "👨‍👩‍👧‍👦"},
      {"a combining mark", "e\u0301", "e\u0301"},
      {"a zero-width space", "ab\u200b", "ab\u200b"},
      {"a variation selector", "x\u2714\ufe0f", "x\u2714\ufe0f"},
  };
  for (const auto& c : cases) {
    RegionRenderer r{StyleSheet{{"cursor", Style{.bold = true, .fg = Color::bright_cyan}}}};
    testing::ScreenModel screen(40, 5);
    screen.feed(r.draw(Frame{{Line{{"", "A: "}, {"", c.text}, {"cursor", "▌"}, {"", "|"}}}, std::nullopt}, 40, 5));
    EXPECT_EQ(screen.rows()[0], "A: " + c.shown + "▌|") << c.name;
    const int at = 3 + display_width(c.shown);
    EXPECT_EQ(screen.cell(0, at), "▌") << c.name;
    EXPECT_EQ(screen.cell(0, at + 1), "|") << c.name;
  }
}

}  // namespace
}  // namespace vornik::terminal
