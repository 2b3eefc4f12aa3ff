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
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Utf8, RoundTripsAndRejectsMalformedInput) {
  EXPECT_EQ(to_utf8(to_u32("aé中😀")), "aé中😀");
  EXPECT_EQ(to_u32("\xC0\x80"), (std::u32string{0xFFFD, 0xFFFD}));  // overlong
  EXPECT_EQ(to_u32("\xED\xA0\x80").front(), char32_t{0xFFFD});       // surrogate
  std::string s = "a中";
  EXPECT_EQ(previous_boundary(s, s.size()), 1u);
  EXPECT_EQ(previous_boundary(s, 1), 0u);
}

TEST(Printable, BlanksCountControlsDoNot) {
  EXPECT_TRUE(is_printable("a b 中"));
  EXPECT_FALSE(is_printable("a\tb"));
  EXPECT_FALSE(is_printable("\r"));
  EXPECT_FALSE(is_printable("\x1b[A"));
}

}  // namespace
}  // namespace vornik::terminal
