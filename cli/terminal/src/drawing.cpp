#include "drawing.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <unistd.h>

#include "styled.hpp"
#include "terminal/text.hpp"
#include "tty.hpp"

namespace vornik::terminal::detail {

namespace {

constexpr std::string_view CLEAR_SCREEN = "\x1b[H\x1b[2J";

std::string cursor_forward(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "C" : std::string(); }

// A finished drawing as output: each line whole, for the terminal to wrap. It joins the
// scrollback as the user's text, so copying it back out gives the line as typed.
std::string as_output(const Frame& frame, const StyleSheet& styles) {
  std::string out;
  for (const Line& line : frame.lines) {
    append_styled(out, line, styles);
    out += "\r\n";
  }
  return out;
}

}  // namespace

Drawing::~Drawing() {
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Drawing::write(std::string_view s, TerminalSession* top) {
  if (!s.empty()) tty::write_all(out_fd_, s);
  tty::set_region_erase(top ? top->renderer.erase_sequence() : std::string());
  publish_line(top);
}

void Drawing::publish_line(TerminalSession* top) { tty::set_line_open(column_ != 0 && !(top && top->renderer.drawn())); }

void Drawing::size(int& cols, int& rows) { tty::size(out_fd_, cols, rows); }

void Drawing::hide(TerminalSession* s) {
  if (!s || !s->renderer.drawn()) return;
  int cols, rows;
  size(cols, rows);
  s->renderer.resized(cols, rows);
  std::string out = s->renderer.erase();
  if (broke_line_) {
    int col = column_ % std::max(cols, 1);
    // A line that filled its last row exactly goes on at the region's top anyway.
    if (col > 0) out += "\x1b[A" + cursor_forward(col);
    broke_line_ = false;
  }
  write(out, s);
}

void Drawing::draw(TerminalSession* s, bool render) {
  if (!s) return;
  int cols, rows;
  size(cols, rows);
  std::string out;
  if (!s->renderer.drawn() && column_ != 0) {
    // The last output line is unfinished: the region starts below it, not over it.
    out += "\r\n";
    broke_line_ = true;
  }
  if (render || s->frame.lines.empty()) s->frame = s->render(cols, rows);
  out += s->renderer.draw(s->frame, cols, rows);
  write(out, s);
}

void Drawing::clear_screen(TerminalSession* s) {
  if (!s) return;
  write(CLEAR_SCREEN, s);
  s->renderer.forget();
  column_ = 0;
  broke_line_ = false;
  line_end_drawn_ = false;
  draw(s, true);
}

void Drawing::print(std::string_view text, OutputStream stream, TerminalSession* top) {
  if (std::exchange(line_end_drawn_, false)) {
    if (text.starts_with("\r\n"))
      text.remove_prefix(2);
    else if (text.starts_with('\n'))
      text.remove_prefix(1);
  }
  // Published before the text goes out: a signal handled once it is on screen must find
  // the line it leaves open.
  column_ = track_column(column_, text);
  publish_line(top);
  tty::write_all(detail::descriptor(stream), text);
}

void Drawing::leave_final(TerminalSession* s) {
  int cols, rows;
  size(cols, rows);
  s->renderer.resized(cols, rows);
  std::string out = s->renderer.erase();
  out += as_output(s->final_frame(cols), s->styles);
  write(out, s);
  line_end_drawn_ = broke_line_;
  column_ = 0;
  broke_line_ = false;
}

void Drawing::end_open_line(TerminalSession* top) {
  if (column_ != 0) write("\r\n", top);
}

}  // namespace vornik::terminal::detail
