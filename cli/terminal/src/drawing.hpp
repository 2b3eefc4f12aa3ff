// What is on the screen: the top session's region and the last line of output above it.
// Every change of what is drawn passes here, so that the restore on a way out (tty) knows
// what to erase and whether a line of output is left open.
#pragma once

#include <string_view>

#include "sessions.hpp"
#include "terminal/output.hpp"

namespace vornik::terminal::detail {

class Drawing {
 public:
  // Draws on `out_fd`, which it owns.
  explicit Drawing(int out_fd) : out_fd_(out_fd) {}
  ~Drawing();
  Drawing(const Drawing&) = delete;
  Drawing& operator=(const Drawing&) = delete;

  // `top` is the session on top of the stack (null: none) in every call.
  // Draws it; `render` asks it for a new frame, else the last one is drawn again.
  void draw(TerminalSession* top, bool render);
  // Erases its region and puts the cursor back where output goes on.
  void hide(TerminalSession* top);
  // Clears the screen and draws the region again at its top.
  void clear_screen(TerminalSession* top);
  // Output from the program, the region out of the way (hidden by the caller).
  void print(std::string_view text, OutputStream stream, TerminalSession* top);
  // The session finished: its drawing is replaced by its final frame, left as output.
  void leave_final(TerminalSession* top);
  // An unfinished line of output is ended on screen.
  void end_open_line(TerminalSession* top);
  // The cursor is at the start of a line (the shell's or the user's Enter put it there).
  void at_line_start() {
    column_ = 0;
    broke_line_ = false;
  }
  void at_column_zero() { column_ = 0; }

 private:
  void write(std::string_view s, TerminalSession* top);
  void publish_line(TerminalSession* top);
  void size(int& cols, int& rows);

  int out_fd_;
  // Cells on the last line of output, counted from what passed through print. When the
  // region had to start on a fresh line below an unfinished one, `broke_line_` is set so the
  // next print continues that line instead of leaving a gap.
  int column_ = 0;
  bool broke_line_ = false;
  // A prompt finished below such an unfinished line and left its drawing there: that line is
  // ended on screen, so a line end the next print starts with (meant to end it) is dropped.
  bool line_end_drawn_ = false;
};

}  // namespace vornik::terminal::detail
