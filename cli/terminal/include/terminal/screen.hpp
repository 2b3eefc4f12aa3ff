// Screen model of an inline region and its translation into escape sequences.
//
// Everything here is pure: a region is described as styled lines plus a cursor, and the
// renderer turns successive descriptions into the bytes to write, so tests need no TTY.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornik::terminal {

// ANSI colours 0-7 and their bright variants 8-15.
enum class Color : int {
  none = -1,
  black = 0, red, green, yellow, blue, magenta, cyan, white,
  bright_black, bright_red, bright_green, bright_yellow, bright_blue, bright_magenta, bright_cyan,
  bright_white,
};

struct Style {
  bool bold = false;
  bool italic = false;
  bool reverse = false;
  Color fg = Color::none;
  Color bg = Color::none;

  friend bool operator==(const Style&, const Style&) = default;
};

// Select Graphic Rendition sequence that sets exactly this style (starting from a reset).
std::string sgr(const Style& style);

// Style classes by name. A fragment's class may list several names separated by blanks;
// later names override the looks they set.
class StyleSheet {
 public:
  StyleSheet() = default;
  StyleSheet(std::initializer_list<std::pair<const std::string, Style>> entries) : styles_(entries) {}
  void set(std::string name, Style style) { styles_[std::move(name)] = style; }
  void merge(const StyleSheet& other);
  Style resolve(std::string_view classes) const;

 private:
  std::map<std::string, Style, std::less<>> styles_;
};

// A piece of text with a style class; the pair the forms and the prompt are drawn from.
struct Fragment {
  std::string style;
  std::string text;

  friend bool operator==(const Fragment&, const Fragment&) = default;
};
using Fragments = std::vector<Fragment>;
using Line = std::vector<Fragment>;  // one logical line; no line feeds inside

// Splits fragments into lines at line feeds. Control characters other than tab are dropped
// and a tab becomes a blank, so nothing a peer sent can steer the terminal.
std::vector<Line> split_lines(const Fragments& fragments);
int line_width(const Line& line);
// Cuts a line to at most `width` cells; with `pad_style` fills the rest of the width with blanks.
Line fit_line(const Line& line, int width, const std::optional<std::string>& pad_style = std::nullopt);

struct Cursor {
  int row = 0;     // logical line
  int column = 0;  // display cells from the line's start
};

struct Frame {
  std::vector<Line> lines;
  std::optional<Cursor> cursor;  // none hides the cursor
};

// Lays logical lines out on rows of at most `width` cells (a wide character never straddles
// two rows). Returns the rows and, when the frame has a cursor, its row and column.
struct Layout {
  std::vector<Line> rows;
  std::optional<Cursor> cursor;
  std::vector<int> line_starts;  // the first row of each logical line
};
Layout layout_frame(const Frame& frame, int width);

// Draws one inline region below the position where it starts, and moves it around.
// The region never reaches above its own top row, so the scrollback stays untouched.
class RegionRenderer {
 public:
  explicit RegionRenderer(StyleSheet styles = {}) : styles_(std::move(styles)) {}

  // Bytes that replace the region's current drawing with `frame`.
  std::string draw(const Frame& frame, int width, int height);
  // Bytes that clear the region and leave the cursor where its top row began.
  std::string erase();
  // The same bytes, the drawing kept: for a way out that cannot wait for the next erase.
  std::string erase_sequence() const;
  // Bytes that move the cursor to the start of the line below the region, leaving the drawing.
  std::string leave();
  // The terminal is now `width` columns wide and `height` rows high. Terminals that rewrap
  // their lines on a resize (most do) break each drawn row longer than the new width into
  // several, which moves the cursor away from the region's top; the next draw or erase starts
  // from where it is now. draw() does this by itself.
  void resized(int width, int height);
  // The screen was cleared under the region: the next draw starts afresh at the cursor.
  void forget() { drawn_ = false; rows_ = 0; cursor_row_ = 0; }

  bool drawn() const { return drawn_; }
  int rows() const { return rows_; }

 private:
  std::string to_top() const;

  StyleSheet styles_;
  bool drawn_ = false;
  int width_ = 0;       // columns of the last drawing
  int height_ = 0;      // rows of the screen it was drawn on
  int rows_ = 0;        // rows the last drawing took
  int cursor_row_ = 0;  // rows between the region's top and the cursor
  int cursor_col_ = 0;
  std::vector<int> row_widths_;  // cells in each drawn row
};

}  // namespace vornik::terminal
