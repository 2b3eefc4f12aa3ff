#include "terminal/form.hpp"

#include <algorithm>

#include "terminal/text.hpp"

namespace vornik::terminal {

StyleSheet default_form_styles() {
  return StyleSheet{
      {FRAME_BORDER_STYLE, Style{}},
      {FRAME_LABEL_STYLE, Style{.bold = true}},
  };
}

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

Frame render_form(const FormSpec& form, int width) {
  width = std::max(width, 8);
  const int inner = width - 4;  // "│ " + body + " │"
  Frame frame;

  Line top{{FRAME_BORDER_STYLE, "┌─"}};
  std::string title = form.title;
  int title_w = display_width(title);
  if (!title.empty() && title_w + 2 <= width - 4) {
    top.push_back({FRAME_LABEL_STYLE, " " + title + " "});
    top.push_back({FRAME_BORDER_STYLE, repeat("─", width - 4 - title_w - 2) + "─┐"});
  } else {
    top.push_back({FRAME_BORDER_STYLE, repeat("─", width - 3) + "┐"});
  }
  frame.lines.push_back(std::move(top));

  std::vector<Line> body = split_lines(form.render ? form.render() : Fragments{});
  // A body ending in a line feed has no further line to show.
  if (body.size() > 1 && body.back().empty()) body.pop_back();
  std::vector<std::vector<int>> kept(form.keep_in_view.size());
  for (const Line& line : body) {
    Layout wrapped = layout_frame(Frame{{line}, std::nullopt, {}}, inner);
    for (std::size_t k = 0; k < form.keep_in_view.size(); ++k)
      if (std::any_of(line.begin(), line.end(), [&](const Fragment& f) { return f.style == form.keep_in_view[k]; }))
        for (std::size_t r = 0; r < wrapped.rows.size(); ++r)
          kept[k].push_back(static_cast<int>(frame.lines.size() + r));
    for (const Line& row : wrapped.rows) {
      Line out{{FRAME_BORDER_STYLE, "│ "}};
      for (const auto& f : row) out.push_back(f);
      int pad = inner - line_width(row);
      if (pad > 0) out.push_back({"", std::string(pad, ' ')});
      out.push_back({FRAME_BORDER_STYLE, " │"});
      frame.lines.push_back(std::move(out));
    }
  }
  frame.lines.push_back(Line{{FRAME_BORDER_STYLE, "└" + repeat("─", width - 2) + "┘"}});
  for (const auto& lines : kept) frame.keep_in_view.insert(frame.keep_in_view.end(), lines.begin(), lines.end());
  return frame;
}

}  // namespace vornik::terminal
