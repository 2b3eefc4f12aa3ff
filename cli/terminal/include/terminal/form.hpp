// Generic key-driven inline forms: a framed box of styled lines below the cursor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "terminal/keys.hpp"
#include "terminal/screen.hpp"

namespace vornik::terminal {

enum class FormReply {
  ignore,  // key changed nothing
  redraw,  // draw the form again
  finish,  // the form is done with a result (the caller keeps it)
  cancel,  // the form is done without a result
};

struct FormSpec {
  std::string title;                       // shown in the top border
  std::function<Fragments()> render;       // asked for the body at every drawing
  std::function<FormReply(const Key&)> on_key;
  StyleSheet style;                        // looks of the fragment classes
  bool erase_when_done = false;            // else the last drawing stays on screen
  // On a screen too short for the whole form: style classes that mark the lines to keep in
  // view, the highlighted row first, then the line being typed into. The first one present
  // leads a window of rows that scrolls with it; from a line taller than the room it keeps
  // the rows from where its fragment begins (the cursor of a long answer).
  std::vector<std::string> keep_in_view;
  // Lines that stay in view too (a question and its tabs), each cut to at most `rows` rows
  // around the fragment of its class; a cut line ends in "…".
  struct Pin {
    std::string style;
    int rows;
  };
  std::vector<Pin> pinned;
};

// Where a form taller than the screen is scrolled to: kept between drawings, so the window
// moves only as far as the highlighted row needs.
struct FormScroll {
  int first = 0;
};

// Style classes of the frame itself, with built-in looks a caller may override.
inline constexpr const char* FRAME_BORDER_STYLE = "frame.border";
inline constexpr const char* FRAME_LABEL_STYLE = "frame.label";
StyleSheet default_form_styles();

// The form as a frame for a screen `width` cells wide: top border with the title, the body
// lines (wrapped inside the borders), bottom border, one column narrower than the screen.
// With a `height`, a form taller than the screen keeps both borders and its body is cut to
// the rows that fit between them (see keep_in_view and pinned; pinned lines give up rows
// when even that is too much). The real cursor stays hidden.
Frame render_form(const FormSpec& form, int width, int height = 0, FormScroll* scroll = nullptr);

}  // namespace vornik::terminal
