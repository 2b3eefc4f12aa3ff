/*
 * Checks render_form, which boxes a form's rendered fragments under its title, wraps body text
 * inside the border and leaves out a title that cannot fit.
 */
#include <gtest/gtest.h>

#include "terminal/form.hpp"

namespace vornik::terminal {
namespace {

// Joins a row's fragment texts so that whole rows compare as plain strings, with styles ignored.
std::string row_text(const Line& row) {
  std::string out;
  for (const auto& f : row) out += f.text;
  return out;
}

TEST(RenderForm, FramesBodyWithTitleAndWrapsInside) {
  FormSpec form;
  form.title = "Ask";
  form.render = [] { return Fragments{{"q", "Pick one\n"}, {"o", "abcdefghij\n"}}; };
  // Width 13 leaves 12 drawn columns, and the borders plus a space on each side leave 8 for text,
  // so abcdefghij wraps after h.
  Frame f = render_form(form, 13);  // the last column stays empty
  std::vector<std::string> rows;
  for (const auto& l : f.lines) rows.push_back(row_text(l));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "┌─ Ask ────┐",
                      "│ Pick one │",
                      "│ abcdefgh │",
                      "│ ij       │",
                      "└──────────┘",
                  }));
  EXPECT_FALSE(f.cursor);
  EXPECT_EQ(f.lines[0][1], (Fragment{FRAME_LABEL_STYLE, " Ask "}));
  // The body row keeps the form's own style and loses its trailing line break.
  EXPECT_EQ(f.lines[1][1], (Fragment{"q", "Pick one"}));
}

TEST(RenderForm, TitleTooLongForWidthIsLeftOut) {
  FormSpec form;
  form.title = "A very long title";
  form.render = [] { return Fragments{{"", "x"}}; };
  Frame f = render_form(form, 11);
  EXPECT_EQ(row_text(f.lines[0]), "┌────────┐");
}

}  // namespace
}  // namespace vornik::terminal
