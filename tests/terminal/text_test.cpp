/*
 * Tests the text helpers: display width, UTF-8 conversion, printable checks, stepping by whole
 * characters, and column tracking. Most tests are tables of input and expected result, with the
 * input printed beside any failure.
 */
#include <gtest/gtest.h>

#include "terminal/text.hpp"

namespace vornik::terminal {
namespace {

TEST(DisplayWidth, CountsCellsFromTable) {
  struct Case {
    const char* text;
    int width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},                 // CJK ideographs are wide
      {"한글", 4},                 // Hangul syllables are wide
      {"ｱ", 1},                   // halfwidth katakana stays narrow
      {"Ａ", 2},                   // fullwidth Latin is wide
      {"e\xCC\x81", 1},           // e + combining acute
      {"❯ ◉ ○ ▌ █", 9},           // the form's symbols are narrow
      {"😀", 2},
      {"a\tb", 2},                // control characters take no cell
      {"👨‍👩‍👧‍👦", 2},                  // people joined by zero-width joiners: one character
      {"👍🏽x", 3},                 // a skin-tone modifier joins the emoji before it
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Utf8, RoundTripsAndRejectsMalformedInput) {
  EXPECT_EQ(to_utf8(to_u32("aé中😀")), "aé中😀");
  // The overlong two-byte form is rejected byte by byte, so each of its two bytes becomes one
  // U+FFFD.
  EXPECT_EQ(to_u32("\xC0\x80"), (std::u32string{0xFFFD, 0xFFFD}));  // overlong
  EXPECT_EQ(to_u32("\xED\xA0\x80").front(), char32_t{0xFFFD});       // surrogate
  std::string s = "a中";
  // "a中" is 1 + 3 bytes, so stepping back from the end (4) lands on byte 1, where 中 begins.
  EXPECT_EQ(previous_boundary(s, s.size()), 1u);
  EXPECT_EQ(previous_boundary(s, 1), 0u);
}

TEST(Printable, BlanksCountControlsDoNot) {
  EXPECT_TRUE(is_printable("a b 中"));
  EXPECT_FALSE(is_printable("a\tb"));
  EXPECT_FALSE(is_printable("\r"));
  EXPECT_FALSE(is_printable("\x1b[A"));
}

TEST(Characters, CombiningMarksStayWithTheirLetter) {
  // Byte offsets: e plus two 2-byte marks end at 5, x at 6, 中 at 9, the end. At either end the
  // step stays put.
  std::string s = "e\xcc\x81\xcc\x82x中";
  EXPECT_EQ(next_char(s, 0), 5u);
  EXPECT_EQ(next_char(s, 5), 6u);
  EXPECT_EQ(next_char(s, 6), 9u);
  EXPECT_EQ(next_char(s, 9), 9u);
  EXPECT_EQ(previous_char(s, 9), 6u);
  EXPECT_EQ(previous_char(s, 6), 5u);
  EXPECT_EQ(previous_char(s, 5), 0u);
  EXPECT_EQ(previous_char(s, 0), 0u);
}

TEST(Characters, JoinedEmojiMoveAsOne) {
  const std::string family = "👨‍👩‍👧‍👦";
  const std::string s = "a" + family + "b";
  EXPECT_EQ(next_char(s, 1), 1 + family.size());
  EXPECT_EQ(previous_char(s, 1 + family.size()), 1u);
  // The family counts as one wide character: a(1) + family(2) + b(1) gives 4 columns.
  EXPECT_EQ(track_column(0, s), 4);
}

TEST(TrackColumn, FollowsWhatReachesTheTerminal) {
  struct Case {
    int column;
    std::string output;
    int after;
  };
  // Tab stops fall every 8 columns (1 goes to 8, 8 goes to 16). CSI G and H take 1-based columns,
  // so 5G gives 4 and 3;7H gives 6.
  const std::vector<Case> cases = {
      {0, "abc", 3},
      {5, "x\ny", 1},
      {3, "ab\r", 0},
      {0, "\x1b[1;31mab\x1b[0m", 2},
      {0, "中😀", 4},
      {1, "\t", 8},
      {8, "\t", 16},
      {4, "\b", 3},
      {0, "\x1b]8;;https://x\x07link\x1b]8;;\x1b\\", 4},
      {10, "\x1b[2J\x1b[H", 0},
      {0, "ab\x1b[5G", 4},
      {0, "ab\x1b[3;7H", 6},
      {2, "\x1b[3C\x1b[1D", 4},
      {0, "line\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(track_column(c.column, c.output), c.after) << c.output;
}

}  // namespace
}  // namespace vornik::terminal
