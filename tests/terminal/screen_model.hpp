// A small model of what a terminal shows for the bytes the layer writes: enough of a VT100
// (cursor moves, erasing, line wrap, scrolling) to ask what rows are on screen afterwards.
// A resize keeps the rows as they are, the way xterm does (no rewrapping); how a shorter
// screen makes room is chosen per resize.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/text.hpp"

namespace vornik::terminal::testing {

class ScreenModel {
 public:
  ScreenModel(int columns, int rows) : cols_(columns), grid_(rows, blank_row()) {}

  void feed(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      auto c = static_cast<unsigned char>(s[pos]);
      if (c == 0x1B) {
        pos = escape(s, pos);
      } else if (c == '\r') {
        col_ = 0, wrap_ = false, joiner_ = false, ++pos;
      } else if (c == '\n') {
        line_feed(), joiner_ = false, ++pos;
      } else if (c == '\b') {
        col_ = std::max(col_ - 1, 0), wrap_ = false, joiner_ = false, ++pos;
      } else if (c < 0x20) {
        ++pos;
      } else {
        // Drawn as today's terminals draw it: a joined emoji takes one cell pair.
        std::size_t start = pos;
        Grapheme g = next_grapheme(s, pos);
        pos = g.end;
        std::string ch(s.substr(start, pos - start));
        int w = g.width;
        for (const auto& [wide, extra] : wider_)
          if (ch == wide) w += extra;
        // What follows a joiner, and a mark with nothing before it in this text, go into the
        // cell drawn last, as terminals do even when a colour change came between them.
        if ((joiner_ || w <= 0) && last_cell()) {
          std::string& cell = *last_cell();
          cell += ch;
          joiner_ = cell.ends_with(ZWJ);
          continue;
        }
        joiner_ = ch.ends_with(ZWJ);
        put(std::move(ch), w);
      }
    }
  }

  // Where the rows go when the screen gets shorter.
  enum class Shrink {
    top_first,           // off the top (into the scrollback) while the cursor is below them,
                         // then off the bottom
    below_cursor_first,  // the rows under the cursor are dropped first, as tmux does
  };

  void resize(int columns, int rows, Shrink shrink = Shrink::top_first) {
    cols_ = columns;
    for (auto& row : grid_) row.resize(cols_, " ");
    while (static_cast<int>(grid_.size()) > rows) {
      if (shrink == Shrink::below_cursor_first && row_ + 1 < static_cast<int>(grid_.size())) {
        grid_.pop_back();
      } else if (row_ > 0) {
        scroll_off_top();
        --row_;
      } else {
        grid_.pop_back();
      }
    }
    while (static_cast<int>(grid_.size()) < rows) grid_.push_back(blank_row());
    col_ = std::min(col_, cols_ - 1);
    wrap_ = false;
  }

  // The rows as text, trailing blanks dropped.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& row : grid_) {
      std::string line;
      for (const auto& cell : row) line += cell.empty() ? std::string() : cell;
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back(line);
    }
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& r : rows()) out += r + "\n";
    return out;
  }
  // Draws `grapheme` `extra` cells wider than the width tables say, as some terminals do.
  void draw_wider(std::string grapheme, int extra) { wider_.emplace_back(std::move(grapheme), extra); }

  // What one cell shows: "" for the second half of a wide character.
  const std::string& cell(int row, int column) const { return grid_[row][column]; }
  int cursor_row() const { return row_; }
  int cursor_column() const { return col_; }
  const std::vector<std::string>& scrolled_off() const { return scrollback_; }

 private:
  using Row = std::vector<std::string>;  // one cell each; a wide character leaves "" after it
  Row blank_row() const { return Row(cols_, " "); }

  void line_feed() {
    wrap_ = false;
    if (row_ + 1 < static_cast<int>(grid_.size())) {
      ++row_;
      return;
    }
    scroll_off_top();
    grid_.push_back(blank_row());
  }

  void scroll_off_top() {
    std::string gone;
    for (const auto& cell : grid_.front()) gone += cell;
    scrollback_.push_back(gone.erase(gone.find_last_not_of(' ') + 1));
    grid_.erase(grid_.begin());
  }

  static constexpr std::string_view ZWJ = "\u200d";

  // The cell written last, when the cursor still stands right after it.
  std::string* last_cell() {
    int col = wrap_ ? col_ : col_ - 1;
    if (col < 0) return nullptr;
    while (col > 0 && grid_[row_][col].empty()) --col;  // the second half of a wide character
    return &grid_[row_][col];
  }

  void put(std::string ch, int w) {
    if (w <= 0) return;
    if (!autowrap_) {
      // Without line wrap the last cells are written over.
      col_ = std::min(col_, std::max(cols_ - w, 0));
      w = std::min(w, cols_);
      wrap_ = false;
    }
    if (wrap_ || col_ + w > cols_) {
      col_ = 0;
      line_feed();
    }
    grid_[row_][col_] = std::move(ch);
    for (int i = 1; i < w && col_ + i < cols_; ++i) grid_[row_][col_ + i] = "";
    col_ += w;
    if (col_ >= cols_) col_ = cols_ - 1, wrap_ = autowrap_;
  }

  static int number(std::string_view p, int fallback) {
    int v = 0;
    bool any = false;
    for (char c : p) {
      if (c < '0' || c > '9') break;
      v = v * 10 + (c - '0'), any = true;
    }
    return any && v > 0 ? v : fallback;
  }

  std::size_t escape(std::string_view s, std::size_t pos) {
    if (pos + 1 >= s.size()) return s.size();
    if (s[pos + 1] == ']') {
      std::size_t end = s.find('\a', pos);
      return end == std::string_view::npos ? s.size() : end + 1;
    }
    if (s[pos + 1] != '[') return pos + 2;
    std::size_t end = pos + 2;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) < 0x40 || static_cast<unsigned char>(s[end]) > 0x7E)) ++end;
    if (end >= s.size()) return s.size();
    std::string_view p = s.substr(pos + 2, end - pos - 2);
    // Colours and modes leave the cell drawn last where it is; anything else moves away from it.
    if (s[end] != 'm' && s[end] != 'h' && s[end] != 'l') joiner_ = false;
    int rows = static_cast<int>(grid_.size());
    switch (s[end]) {
      case 'A': row_ = std::max(row_ - number(p, 1), 0), wrap_ = false; break;
      case 'B': row_ = std::min(row_ + number(p, 1), rows - 1), wrap_ = false; break;
      case 'C': col_ = std::min(col_ + number(p, 1), cols_ - 1), wrap_ = false; break;
      case 'D': col_ = std::max(col_ - number(p, 1), 0), wrap_ = false; break;
      case 'G': col_ = std::min(number(p, 1) - 1, cols_ - 1), wrap_ = false; break;
      case 'H': {
        std::size_t semi = p.find(';');
        row_ = std::min(number(p, 1) - 1, rows - 1);
        col_ = semi == std::string_view::npos ? 0 : std::min(number(p.substr(semi + 1), 1) - 1, cols_ - 1);
        wrap_ = false;
        break;
      }
      case 'J':
        if (p == "2") {
          for (auto& r : grid_) r = blank_row();
        } else if (p.empty() || p == "0") {
          std::fill(grid_[row_].begin() + col_, grid_[row_].end(), " ");
          for (int r = row_ + 1; r < rows; ++r) grid_[r] = blank_row();
        }
        break;
      case 'K': std::fill(grid_[row_].begin() + col_, grid_[row_].end(), " "); break;
      case 'h':
      case 'l':
        if (p == "?7") autowrap_ = s[end] == 'h';
        break;
      default: break;  // colours, cursor visibility, bracketed paste
    }
    return end + 1;
  }

  int cols_;
  std::vector<Row> grid_;
  std::vector<std::string> scrollback_;
  int row_ = 0;
  int col_ = 0;
  bool wrap_ = false;  // the last column was written: the next character goes to a new row
  bool autowrap_ = true;
  bool joiner_ = false;  // the cell drawn last ends in a joiner: the next character joins it
  std::vector<std::pair<std::string, int>> wider_;
};

}  // namespace vornik::terminal::testing
