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
  // Style classes that mark the lines to keep in view on a screen too short for the whole
  // form, the highlighted row first, then the line being typed into.
  std::vector<std::string> keep_in_view;
};

// Style classes of the frame itself, with built-in looks a caller may override.
inline constexpr const char* FRAME_BORDER_STYLE = "frame.border";
inline constexpr const char* FRAME_LABEL_STYLE = "frame.label";
StyleSheet default_form_styles();

// The whole form as a frame `width` cells wide: top border with the title, the body lines
// (wrapped inside the borders), bottom border. The real cursor stays hidden.
Frame render_form(const FormSpec& form, int width);

}  // namespace vornik::terminal
