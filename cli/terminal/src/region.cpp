#include "terminal/screen.hpp"

#include <algorithm>

#include "styled.hpp"
#include "terminal/text.hpp"

namespace vornik::terminal {

namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
// Rows are drawn with the terminal's line wrap off: a terminal that draws a character wider
// than counted (an emoji with a skin tone) then cuts the row at its edge instead of wrapping
// it onto a row of its own, which would move the region's top away from where it is counted.
constexpr std::string_view WRAP_OFF = "\x1b[?7l";
constexpr std::string_view WRAP_ON = "\x1b[?7h";
// Each row is cleared on its own: a clear of everything below the cursor, sent from the
// screen's top-left corner, is a clear of the whole screen, which some terminals (tmux with
// scroll-on-clear) copy into the scrollback on every keystroke.
constexpr std::string_view CLEAR_ROW = "\x1b[K";
// Rows below the cursor are reached with line feeds, not with moves down: after a resize the
// rows under the cursor may be gone (tmux drops them when the window gets shorter, and a row
// the terminal did not rewrap is one row, not two). A move down stops at the screen's last
// row, which would put every later move up off by the rows it did not make; a line feed there
// scrolls, and the way back up is as long as the way down.
constexpr std::string_view NEXT_ROW = "\r\n";

std::string csi(int n, char op) {
  std::string out = "\x1b[";
  out += std::to_string(n);
  out += op;
  return out;
}

// A zero-width joiner at either end of a fragment joins nothing within it, yet on screen it
// would glue the neighbouring fragment's first character into this one's cell (a block
// cursor drawn after a dangling joiner would vanish, a row come out a cell short): it is
// not drawn.
std::string_view drawn_text(std::string_view text) {
  constexpr std::string_view ZWJ = "\u200d";
  while (text.starts_with(ZWJ)) text.remove_prefix(ZWJ.size());
  while (text.ends_with(ZWJ)) text.remove_suffix(ZWJ.size());
  return text;
}

void append_to(Line& line, const std::string& style, std::string_view text) {
  if (text.empty()) return;
  if (!line.empty() && line.back().style == style)
    line.back().text.append(text);
  else
    line.push_back(Fragment{style, std::string(text)});
}

}  // namespace

void append_styled(std::string& out, const Line& line, const StyleSheet& styles) {
  for (const auto& f : line) {
    Style s = styles.resolve(f.style);
    if (s == Style{}) {
      out += f.text;
    } else {
      out += sgr(s);
      out += f.text;
      out += RESET;
    }
  }
}

std::string sgr(const Style& s) {
  std::string out = "\x1b[0";
  if (s.bold) out += ";1";
  if (s.italic) out += ";3";
  if (s.reverse) out += ";7";
  if (s.fg != Color::none) {
    int c = static_cast<int>(s.fg);
    out += ';';
    out += std::to_string(c < 8 ? 30 + c : 90 + c - 8);
  }
  if (s.bg != Color::none) {
    int c = static_cast<int>(s.bg);
    out += ';';
    out += std::to_string(c < 8 ? 40 + c : 100 + c - 8);
  }
  return out + "m";
}

void StyleSheet::merge(const StyleSheet& other) {
  for (const auto& [name, style] : other.styles_) styles_[name] = style;
}

Style StyleSheet::resolve(std::string_view classes) const {
  Style out;
  std::size_t pos = 0;
  while (pos < classes.size()) {
    std::size_t end = classes.find(' ', pos);
    if (end == std::string_view::npos) end = classes.size();
    std::string_view name = classes.substr(pos, end - pos);
    if (!name.empty()) {
      auto it = styles_.find(name);
      if (it != styles_.end()) {
        const Style& s = it->second;
        out.bold = out.bold || s.bold;
        out.italic = out.italic || s.italic;
        out.reverse = out.reverse || s.reverse;
        if (s.fg != Color::none) out.fg = s.fg;
        if (s.bg != Color::none) out.bg = s.bg;
      }
    }
    pos = end + 1;
  }
  return out;
}

std::vector<Line> split_lines(const Fragments& fragments) {
  std::vector<Line> lines(1);
  for (const auto& f : fragments) {
    std::string piece;
    std::size_t pos = 0;
    while (pos < f.text.size()) {
      std::size_t start = pos;
      char32_t cp = decode_utf8(f.text, pos);
      if (cp == '\n') {
        append_to(lines.back(), f.style, piece);
        piece.clear();
        lines.emplace_back();
      } else if (cp == '\t') {
        piece += ' ';
      } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        // dropped: control characters would move the cursor behind the renderer's back
      } else {
        piece.append(f.text, start, pos - start);
      }
    }
    append_to(lines.back(), f.style, piece);
  }
  return lines;
}

int line_width(const Line& line) {
  int w = 0;
  for (const auto& f : line) w += display_width(f.text);
  return w;
}

Line fit_line(const Line& line, int width, const std::optional<std::string>& pad_style) {
  Line out;
  int col = 0;
  for (const auto& f : line) {
    const std::string_view text = drawn_text(f.text);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      Grapheme g = next_grapheme(text, pos);
      int w = g.width;
      pos = g.end;
      if (col + w > width) goto done;
      append_to(out, f.style, text.substr(start, pos - start));
      col += w;
    }
  }
done:
  if (pad_style && col < width) append_to(out, *pad_style, std::string(width - col, ' '));
  return out;
}

Layout layout_frame(const Frame& frame, int width) {
  width = std::max(width, 2);
  Layout out;
  for (std::size_t li = 0; li < frame.lines.size(); ++li) {
    const Line& line = frame.lines[li];
    std::size_t first_row = out.rows.size();
    out.line_starts.push_back(static_cast<int>(first_row));
    out.rows.emplace_back();
    int col = 0;
    // Cells at which each row of this line starts, to place the cursor afterwards.
    std::vector<int> row_starts{0};
    int cells = 0;
    for (const auto& f : line) {
      const std::string_view text = drawn_text(f.text);
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t start = pos;
        Grapheme g = next_grapheme(text, pos);
        int w = g.width;
        pos = g.end;
        if (col + w > width) {
          out.rows.emplace_back();
          row_starts.push_back(cells);
          col = 0;
        }
        append_to(out.rows.back(), f.style, text.substr(start, pos - start));
        col += w;
        cells += w;
      }
    }
    if (frame.cursor && frame.cursor->row == static_cast<int>(li)) {
      int target = frame.cursor->column;
      std::size_t r = row_starts.size() - 1;
      while (r > 0 && row_starts[r] > target) --r;
      int c = target - row_starts[r];
      if (c >= width) {
        // The cursor sits after a full last row: it belongs at the start of the next row.
        out.rows.emplace_back();
        r = out.rows.size() - 1 - first_row;
        c = 0;
      }
      out.cursor = Cursor{static_cast<int>(first_row + r), c};
    }
  }
  return out;
}

std::string RegionRenderer::to_top() const {
  std::string out = "\r";
  if (cursor_row_ > 0) out += csi(cursor_row_, 'A');
  return out;
}

void RegionRenderer::resized(int width, int height) {
  width = std::max(width, 2);
  height_ = std::max(height, 1);
  if (!drawn_ || width == width_) return;
  std::vector<int> rows;
  int cursor_row = 0;
  for (int r = 0; r < static_cast<int>(row_widths_.size()); ++r) {
    int w = row_widths_[r];
    if (r == cursor_row_) cursor_row = static_cast<int>(rows.size()) + cursor_col_ / width;
    do {
      rows.push_back(std::min(w, width));
      w -= width;
    } while (w > 0);
  }
  cursor_row_ = std::min(cursor_row, static_cast<int>(rows.size()) - 1);
  cursor_col_ %= width;
  rows_ = static_cast<int>(rows.size());
  row_widths_ = std::move(rows);
  width_ = width;
}

std::string RegionRenderer::draw(const Frame& frame, int width, int height) {
  resized(width, height);
  Layout layout = layout_frame(frame, width);
  // A region taller than the screen could not be erased again; keep a window of rows that
  // holds the cursor.
  int max_rows = std::max(height - 1, 1);
  std::size_t first = 0;
  if (static_cast<int>(layout.rows.size()) > max_rows) {
    if (layout.cursor && layout.cursor->row >= max_rows) first = layout.cursor->row - max_rows + 1;
    layout.rows.erase(layout.rows.begin(), layout.rows.begin() + first);
    layout.rows.resize(max_rows);
    if (layout.cursor) layout.cursor->row -= static_cast<int>(first);
  }

  std::string out(HIDE_CURSOR);
  out += WRAP_OFF;
  const int old_rows = drawn_ ? rows_ : 0;
  if (drawn_) out += to_top();
  else out += "\r";
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    if (r > 0) out += "\r\n";
    out += CLEAR_ROW;
    append_styled(out, layout.rows[r], styles_);
  }
  rows_ = static_cast<int>(layout.rows.size());
  // Rows the last drawing took below this one are cleared and left to the output that follows;
  // no more than the screen has below the new drawing, so that a line feed never scrolls the
  // new drawing's top off the screen.
  const int left_over = std::min(old_rows - rows_, height_ - rows_);
  for (int r = 0; r < left_over; ++r) {
    out += NEXT_ROW;
    out += CLEAR_ROW;
  }
  if (left_over > 0) out += csi(left_over, 'A');
  out += WRAP_ON;
  row_widths_.clear();
  for (const Line& row : layout.rows) row_widths_.push_back(line_width(row));
  int last = rows_ - 1;
  if (layout.cursor) {
    int up = last - layout.cursor->row;
    out += "\r";
    if (up > 0) out += csi(up, 'A');
    if (layout.cursor->column > 0) out += csi(layout.cursor->column, 'C');
    out += SHOW_CURSOR;
    cursor_row_ = layout.cursor->row;
    cursor_col_ = layout.cursor->column;
  } else {
    // Without a cursor to show, it rests at the region's top-left: the way back to the top
    // then crosses no row, however the terminal rewrapped (or cut) the rows on a resize.
    out += "\r";
    if (last > 0) out += csi(last, 'A');
    cursor_row_ = 0;
    cursor_col_ = 0;
  }
  width_ = std::max(width, 2);
  drawn_ = true;
  return out;
}

std::string RegionRenderer::erase_sequence() const {
  if (!drawn_) return {};
  std::string out = to_top();
  const int rows = std::min(rows_, height_);
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += NEXT_ROW;
    out += CLEAR_ROW;
  }
  if (rows > 1) out += csi(rows - 1, 'A');
  out += SHOW_CURSOR;
  return out;
}

std::string RegionRenderer::erase() {
  std::string out = erase_sequence();
  drawn_ = false;
  rows_ = 0;
  cursor_row_ = 0;
  return out;
}

std::string RegionRenderer::leave() {
  if (!drawn_) return {};
  std::string out;
  int down = rows_ - 1 - cursor_row_;
  if (down > 0) out += csi(down, 'B');
  out += "\r\n";
  out += SHOW_CURSOR;
  drawn_ = false;
  rows_ = 0;
  cursor_row_ = 0;
  return out;
}

}  // namespace vornik::terminal
