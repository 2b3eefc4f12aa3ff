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

constexpr const char* MORE_ABOVE = "  ↑ more above";
constexpr const char* MORE_BELOW = "  ↓ more below";

// One row of the form's body.
struct Row {
  Line content;        // between the borders
  bool blank = false;  // nothing but blanks
};

// A body line and where its rows are.
struct BodyLine {
  int first = 0;  // index of its first row
  int rows = 0;
  Line line;
};

Line framed(const Line& content, int inner) {
  Line out{{FRAME_BORDER_STYLE, "│ "}};
  for (const auto& f : content) out.push_back(f);
  int pad = inner - line_width(content);
  if (pad > 0) out.push_back({"", std::string(pad, ' ')});
  out.push_back({FRAME_BORDER_STYLE, " │"});
  return out;
}

bool is_blank(const Line& line) {
  return std::all_of(line.begin(), line.end(),
                     [](const Fragment& f) { return f.text.find_first_not_of(' ') == std::string::npos; });
}

// Row (counted from the line's first) where the first fragment of class `style` begins, or -1.
int fragment_row(const Line& line, const std::string& style, int inner) {
  for (const auto& f : line) {
    if (f.style == style) {
      if (f.text.empty()) return -1;
      // The fragment's first character, laid out after what precedes it.
      std::size_t end = next_grapheme(f.text, 0).end;
      Line upto(line.begin(), line.begin() + (&f - line.data()));
      upto.push_back({f.style, f.text.substr(0, end)});
      Layout l = layout_frame(Frame{{upto}, std::nullopt}, inner);
      return static_cast<int>(l.rows.size()) - 1;
    }
  }
  return -1;
}

// The rows of a form taller than the screen that fit in `budget` rows: the focus (the
// highlighted row, else the line typed into, from the row where its fragment begins), the
// pinned lines (cut to their few rows) and the other kept lines wherever they lie, then as
// many rows around the focus as there is room for. A hidden run of rows with something in
// it gives way to a sign saying where it is. `squeeze` takes that many rows off each pinned
// line (it keeps one at least).
std::vector<Line> fit_rows(const std::vector<Row>& all, const std::vector<BodyLine>& lines, const FormSpec& form,
                           int inner, int budget, FormScroll* scroll, int squeeze) {
  std::vector<bool> dropped(all.size(), false);
  std::vector<Row> rows = all;
  std::vector<int> pinned_rows;
  for (const auto& pin : form.pinned) {
    for (const auto& bl : lines) {
      int fr = fragment_row(bl.line, pin.style, inner);
      if (fr < 0) continue;
      const int keep = std::max(pin.rows - squeeze, 1);
      int start = 0, count = bl.rows;
      if (count > keep) {
        start = std::max(0, std::min(fr, bl.rows - keep));
        count = keep;
      }
      for (int r = 0; r < bl.rows; ++r) {
        bool kept = r >= start && r < start + count;
        if (kept) pinned_rows.push_back(bl.first + r);
        else dropped[static_cast<std::size_t>(bl.first + r)] = true;
      }
      if (start + count < bl.rows) {
        Row& last = rows[static_cast<std::size_t>(bl.first + start + count - 1)];
        last.content = fit_line(last.content, inner - 1);
        last.content.push_back({"", "…"});
      }
      break;
    }
  }
  // The focus, then the other kept lines' rows.
  int focus_first = -1, focus_end = -1;
  for (const auto& style : form.keep_in_view) {
    for (const auto& bl : lines) {
      int fr = fragment_row(bl.line, style, inner);
      if (fr < 0) continue;
      if (focus_first < 0) {
        focus_first = bl.first + fr;
        focus_end = bl.first + bl.rows;
      } else {
        pinned_rows.push_back(bl.first + fr);
      }
      break;
    }
  }

  // Positions among the rows that may show.
  std::vector<int> shown_index;  // position -> row
  std::vector<int> position(rows.size(), -1);
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!dropped[r]) {
      position[r] = static_cast<int>(shown_index.size());
      shown_index.push_back(static_cast<int>(r));
    }
  const int n = static_cast<int>(shown_index.size());
  std::vector<int> content(static_cast<std::size_t>(n) + 1, 0);  // rows with something in them before a position
  for (int i = 0; i < n; ++i) {
    const Row& row = rows[static_cast<std::size_t>(shown_index[static_cast<std::size_t>(i)])];
    content[static_cast<std::size_t>(i) + 1] = content[static_cast<std::size_t>(i)] + (row.blank ? 0 : 1);
  }
  std::vector<int> pins;
  for (int r : pinned_rows)
    if (position[static_cast<std::size_t>(r)] >= 0) pins.push_back(position[static_cast<std::size_t>(r)]);
  std::sort(pins.begin(), pins.end());
  pins.erase(std::unique(pins.begin(), pins.end()), pins.end());

  int fb = 0, fe = 1;
  if (focus_first >= 0) {
    fb = position[static_cast<std::size_t>(focus_first)];
    fe = fb;
    for (int r = focus_first; r < focus_end; ++r)
      if (position[static_cast<std::size_t>(r)] >= 0) fe = position[static_cast<std::size_t>(r)] + 1;
    // A line taller than the room keeps its rows from where the focus begins.
    const int cap = std::max(1, budget - static_cast<int>(pins.size()) - 2);
    fe = std::min(fe, fb + cap);
  }
  fb = std::clamp(fb, 0, std::max(n - 1, 0));
  fe = std::clamp(fe, fb + 1, std::max(n, fb + 1));

  // Walks the visible intervals (the window [a, b) and the pins) in order; `hidden(from, to)`
  // is told each run of hidden positions with something in it.
  auto walk = [&](int a, int b, auto&& visible, auto&& hidden) {
    int pos = 0;
    auto show = [&](int s, int e) {
      if (s > pos && content[static_cast<std::size_t>(s)] > content[static_cast<std::size_t>(pos)]) hidden(pos, s);
      for (int i = std::max(s, pos); i < e; ++i) visible(i);
      pos = std::max(pos, e);
    };
    bool window_done = false;
    for (int p : pins) {
      if (!window_done && a <= p) {
        show(a, b);
        window_done = true;
      }
      show(p, p + 1);
    }
    if (!window_done) show(a, b);
    if (n > pos && content[static_cast<std::size_t>(n)] > content[static_cast<std::size_t>(pos)]) hidden(pos, n);
  };
  auto cost = [&](int a, int b) {
    int count = 0;
    walk(a, b, [&](int) { ++count; }, [&](int, int) { ++count; });
    return count;
  };

  int a = std::clamp(scroll ? scroll->first : 0, 0, fb);
  int b = fe;
  while (a < fb && cost(a, b) > budget) ++a;
  for (;;) {
    if (b < n && cost(a, b + 1) <= budget) ++b;
    else if (b + 1 < n && cost(a, b + 2) <= budget) b += 2;
    else break;
  }
  // Near the end the window shows the end: no sign for what follows the last option when a
  // scroll of a few rows shows it.
  int content_end = n;  // after the last row with something in it (blank rows after it may go unseen)
  while (content_end > fe && content[static_cast<std::size_t>(content_end)] == content[static_cast<std::size_t>(content_end) - 1])
    --content_end;
  for (int end_first = a; b < content_end && end_first <= fb; ++end_first)
    if (cost(end_first, content_end) <= budget) {
      a = end_first;
      b = content_end;
    }
  while (b < n && cost(a, b + 1) <= budget) ++b;
  while (a > 0 && cost(a - 1, b) <= budget) --a;
  if (scroll) scroll->first = a;

  std::vector<Line> out;
  walk(
      a, b,
      [&](int i) { out.push_back(framed(rows[static_cast<std::size_t>(shown_index[static_cast<std::size_t>(i)])].content, inner)); },
      [&](int from, int) { out.push_back(framed(Line{{"", from < fb ? MORE_ABOVE : MORE_BELOW}}, inner)); });
  return out;
}

}  // namespace

Frame render_form(const FormSpec& form, int width, int height, FormScroll* scroll) {
  // The last column stays empty: a terminal that draws a character wider than the width
  // tables say would otherwise wrap the row and push the whole frame down a row.
  width = std::max(width - 1, 8);
  const int inner = width - 4;  // "│ " + body + " │"

  Line top{{FRAME_BORDER_STYLE, "┌─"}};
  std::string title = form.title;
  int title_w = display_width(title);
  if (!title.empty() && title_w + 2 <= width - 4) {
    top.push_back({FRAME_LABEL_STYLE, " " + title + " "});
    top.push_back({FRAME_BORDER_STYLE, repeat("─", width - 4 - title_w - 2) + "─┐"});
  } else {
    top.push_back({FRAME_BORDER_STYLE, repeat("─", width - 3) + "┐"});
  }

  std::vector<Line> body = split_lines(form.render ? form.render() : Fragments{});
  // A body ending in a line feed has no further line to show.
  if (body.size() > 1 && body.back().empty()) body.pop_back();
  std::vector<Row> rows;
  std::vector<BodyLine> lines;
  for (Line& line : body) {
    Layout wrapped = layout_frame(Frame{{line}, std::nullopt}, inner);
    lines.push_back(BodyLine{static_cast<int>(rows.size()), static_cast<int>(wrapped.rows.size()), std::move(line)});
    for (Line& row : wrapped.rows) {
      bool blank = is_blank(row);
      rows.push_back(Row{std::move(row), blank});
    }
  }

  // The frame is always whole: on a screen too short for the form its borders stay, and the
  // body gets the rows between them.
  Frame frame;
  frame.lines.push_back(std::move(top));
  const int budget = std::max(height - 1, 1) - 2;
  if (height > 0 && static_cast<int>(rows.size()) > budget) {
    // Pinned lines give up rows, down to one each, while the rest does not fit.
    int most_pinned = 1;
    for (const auto& pin : form.pinned) most_pinned = std::max(most_pinned, pin.rows);
    std::vector<Line> fitted;
    for (int squeeze = 0; squeeze < most_pinned; ++squeeze) {
      FormScroll tried = scroll ? *scroll : FormScroll{};
      fitted = fit_rows(rows, lines, form, inner, std::max(budget, 1), &tried, squeeze);
      if (scroll) *scroll = tried;
      if (static_cast<int>(fitted.size()) <= budget) break;
    }
    for (Line& line : fitted) frame.lines.push_back(std::move(line));
  } else {
    if (scroll) scroll->first = 0;
    for (const Row& row : rows) frame.lines.push_back(framed(row.content, inner));
  }
  frame.lines.push_back(Line{{FRAME_BORDER_STYLE, "└" + repeat("─", width - 2) + "┘"}});
  return frame;
}

}  // namespace vornik::terminal
