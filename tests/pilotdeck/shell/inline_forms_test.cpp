/*
 * Tests the ask form and the session-picker form built over their navigators. It checks how each
 * key maps to a FormReply (ignore, redraw, finish or cancel) and changes the navigator and the
 * result. It also checks how render_form frames the ask form and scrolls it when the form is
 * taller than the screen. The navigator and the result are shared_ptrs held by both the test and
 * the form, so the test reads them directly after each key.
 */
#include <gtest/gtest.h>

#include "shell/inline_forms.hpp"
#include "terminal/text.hpp"
#include "cleaned_text.hpp"

namespace vornik::pilotdeck {
namespace {

using testing_support::cleaned;

using json = nlohmann::ordered_json;
using terminal::FormReply;
using terminal::Key;
using terminal::KeyCode;

Key key(KeyCode c, std::string text = {}) { return Key{c, std::move(text)}; }

// Joins the fragment texts of one drawn row.
std::string row_text(const terminal::Line& row) {
  std::string out;
  for (const auto& f : row) out += f.text;
  return out;
}

renderer::AskPromptRequest ask_request(const char* id, json questions) {
  return renderer::parse_ask_request({{"message_id", id}, {"questions", std::move(questions)}});
}

// Trace: "x" is ignored outside custom mode. down selects b. Enter accepts Q1 and moves to the
// free-form Q2 in custom mode. A tab typed as text is ignored. The paste gives "hi there",
// backspace cuts it to "hi ther", and the final Enter finishes.
TEST(AskForm, KeysDriveNavigatorAndEnterFinishesWithAnswers) {
  renderer::AskPromptRequest req =
      ask_request("m9", json::array({{{"question", "Q1"}, {"options", json::array({{{"label", "a"}}, {{"label", "b"}}})}},
                                     {{"question", "Q2"}}}));
  auto nav = std::make_shared<AskPromptNavigator>(req, "later", cleaned);
  auto result = std::make_shared<std::optional<AskAnswers>>();
  auto form = make_ask_form(nav, result);
  EXPECT_EQ(form.title, "Agent asked for input");
  // The ask form stays on screen when done, unlike the session picker, which erases itself.
  EXPECT_FALSE(form.erase_when_done);

  EXPECT_EQ(form.on_key(key(KeyCode::text, "x")), FormReply::ignore);  // typing outside custom mode
  EXPECT_EQ(form.on_key(key(KeyCode::down)), FormReply::redraw);
  EXPECT_EQ(form.on_key(key(KeyCode::enter)), FormReply::redraw);  // on to Q2 (free form)
  EXPECT_EQ(form.on_key(key(KeyCode::text, "\t")), FormReply::ignore);
  EXPECT_EQ(form.on_key(key(KeyCode::paste, "hi there")), FormReply::redraw);
  EXPECT_EQ(form.on_key(key(KeyCode::backspace)), FormReply::redraw);
  EXPECT_EQ(form.on_key(key(KeyCode::enter)), FormReply::finish);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->dump(), R"({"Q1":"b","Q2":"hi ther"})");
}

TEST(AskForm, CtrlCCancelsAndTabEntersCustomMode) {
  renderer::AskPromptRequest req =
      ask_request("m", json::array({{{"question", "Q"}, {"options", json::array({{{"label", "a"}}})}}}));
  auto nav = std::make_shared<AskPromptNavigator>(req, "later", cleaned);
  auto result = std::make_shared<std::optional<AskAnswers>>();
  auto form = make_ask_form(nav, result);
  // tab enters custom mode and escape leaves it. ctrl_c then cancels and leaves the result empty.
  form.on_key(key(KeyCode::tab));
  EXPECT_TRUE(nav->custom_mode);
  form.on_key(key(KeyCode::escape));
  EXPECT_FALSE(nav->custom_mode);
  EXPECT_EQ(form.on_key(key(KeyCode::ctrl_c)), FormReply::cancel);
  EXPECT_FALSE(*result);
}

TEST(AskForm, DrawsFramedNavigatorFragments) {
  renderer::AskPromptRequest req =
      ask_request("m", json::array({{{"question", "Q"}, {"options", json::array({{{"label", "a"}}})}}}));
  auto nav = std::make_shared<AskPromptNavigator>(req, "later", cleaned);
  auto result = std::make_shared<std::optional<AskAnswers>>();
  // Drawn at width 90 with no height limit, so the whole form is framed under a titled top border.
  terminal::Frame f = terminal::render_form(make_ask_form(nav, result), 90);
  EXPECT_EQ(row_text(f.lines[0]).rfind("┌─ Agent asked for input ─", 0), 0u);
  EXPECT_EQ(row_text(f.lines[1]).rfind("│ Need input · m", 0), 0u);
  EXPECT_EQ(row_text(f.lines.back()).rfind("└", 0), 0u);
}

// A form taller than the screen, as drawn after some keys: what stays in view.
struct TallAsk {
  std::string name;
  int questions;
  std::string question;
  int options;
  std::string label_tail;  // appended to every label (a long one wraps)
  std::vector<Key> keys;
  int width;
  int height;
  std::vector<std::string> shown;      // each is part of some row
  std::vector<std::string> not_shown;  // no row has it
  // The most rows that may contain a question tab sign.
  int max_tab_rows;
};

// The first question uses c.question and the others are named Q2, Q3 and so on. Labels are "option
// i" plus label_tail. One FormScroll is kept across draws, so each redraw starts from the previous
// scroll position.
std::vector<std::string> draw_tall(const TallAsk& c) {
  json questions = json::array();
  for (int q = 1; q <= c.questions; ++q) {
    json options = json::array();
    for (int i = 1; i <= c.options; ++i) options.push_back({{"label", "option " + std::to_string(i) + c.label_tail}});
    questions.push_back({{"question", q == 1 ? c.question : "Q" + std::to_string(q)}, {"options", options}});
  }
  auto nav = std::make_shared<AskPromptNavigator>(ask_request("m", questions), "later", cleaned);
  auto result = std::make_shared<std::optional<AskAnswers>>();
  auto form = make_ask_form(nav, result);
  terminal::FormScroll scroll;
  terminal::Frame f = terminal::render_form(form, c.width, c.height, &scroll);
  for (const Key& k : c.keys) {
    form.on_key(k);
    f = terminal::render_form(form, c.width, c.height, &scroll);  // each key redraws, as on screen
  }
  std::vector<std::string> rows;
  for (const auto& l : f.lines) rows.push_back(row_text(l));
  return rows;
}

TEST(AskForm, TallFormKeepsQuestionSelectionAndCursorInView) {
  const std::string long_question = "Which of these many options would you like to pick for the rest of the run today";
  // 24 downs move from option 1 to option 25, the last of the 25 options.
  std::vector<Key> to_last(24, key(KeyCode::down));
  // tab enters custom mode, then 23 runs of ten characters and "THE-END" give 237 characters, far
  // more than a 30x10 frame can show.
  std::vector<Key> typed{key(KeyCode::tab)};
  for (int i = 0; i < 23; ++i) typed.push_back(key(KeyCode::text, "abcdefghi "));
  typed.push_back(key(KeyCode::text, "THE-END"));
  // In each case, the selected row or the cursor must stay visible, with "↑ more above" and "↓
  // more below" marking the cut-off parts. A long question is cut with "…". Up wraps to the last
  // option and down wraps back to the first. With 2000 questions, two lefts from Q1 reach Q1999,
  // and the tabs may take at most two rows.
  const std::vector<TallAsk> cases = {
      {"last option at 30x10", 1, "Pick one", 25, "", to_last, 30, 10, {"Pick one", "❯ ◉ option 25", "● Q1"}, {}, 1},
      {"first option at 30x10", 1, "Pick one", 25, "", {}, 30, 10, {"Pick one", "❯ ◉ option 1", "↓ more below"}, {"option 25"}, 1},
      {"a long question is cut, not dropped", 1, long_question, 25, "", std::vector<Key>(12, key(KeyCode::down)), 30, 10,
       {"Which of these", "…", "❯ ◉ option 13", "↑ more above", "↓ more below"}, {"rest of the run today"}, 1},
      {"a wrapped selected row stays whole", 1, "Pick one", 25, " with a label long enough to wrap", {key(KeyCode::down)}, 30, 10,
       {"❯ ◉ option 2 with a labe │\n│ l long enough to wrap"}, {}, 1},
      {"a long answer shows its end at 30x10", 1, "Pick one", 3, "", typed, 30, 10, {"THE-E", "ND▌", "↑ more above", "Pick one"},
       {"↓ more below"}, 1},
      {"a long answer shows its end at 80x24", 1, "Pick one", 3, "",
       [] {
         std::vector<Key> k{key(KeyCode::tab), key(KeyCode::paste, std::string(10000, 'x') + "THE-END")};
         return k;
       }(),
       80, 24, {"THE-END▌", "↑ more above", "Pick one"}, {"↓ more below"}, 1},
      {"up wraps to the last of 30 at 80x24", 1, "Pick one", 30, "", {key(KeyCode::up)}, 80, 24,
       {"Pick one", "❯ ◉ option 30", "Tab to type a custom answer", "↑ more above"}, {"↓ more below"}, 1},
      {"up wraps to the last of 30 at 30x10", 1, "Pick one", 30, "", {key(KeyCode::up)}, 30, 10,
       {"Pick one", "❯ ◉ option 30", "↑ more above"}, {}, 1},
      {"down wraps back to the first at 30x10", 1, "Pick one", 30, "", {key(KeyCode::up), key(KeyCode::down)}, 30, 10,
       {"Pick one", "❯ ◉ option 1", "↓ more below"}, {"option 30"}, 1},
      {"2000 questions leave room for the options", 2000, "Pick one", 5, "",
       {key(KeyCode::left), key(KeyCode::left), key(KeyCode::down)}, 80, 24,
       {"● Q1999", "Q1999", "option 1", "❯ ◉ option 2", "option 5"}, {}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rows = draw_tall(c);
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    // The drawn frame must fit in one row less than the screen height.
    EXPECT_LE(static_cast<int>(rows.size()), c.height - 1) << c.name << "\n" << all;
    for (const auto& want : c.shown) EXPECT_NE(all.find(want), std::string::npos) << c.name << ": no " << want << "\n" << all;
    for (const auto& hidden : c.not_shown) EXPECT_EQ(all.find(hidden), std::string::npos) << c.name << ": " << hidden << "\n" << all;
    // Counts each row that carries any tab sign once, to check that the tabs do not crowd out the
    // options.
    int tab_rows = 0;
    for (const auto& r : rows)
      for (const char* tab : {"○ Q", "● Q", "✓ Q"})
        if (r.find(tab) != std::string::npos) {
          ++tab_rows;
          break;
        }
    EXPECT_LE(tab_rows, c.max_tab_rows) << c.name << "\n" << all;
    // The frame is whole: its top and bottom borders show, and every row between them is
    // framed (the signs too), one column narrower than the screen.
    ASSERT_GE(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows.front().rfind("┌─ Agent asked for input", 0), 0u) << c.name << "\n" << all;
    EXPECT_EQ(rows.back().rfind("└─", 0), 0u) << c.name << "\n" << all;
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].rfind("│", 0), 0u) << c.name << "\n" << all;
    for (const auto& r : rows) {
      if (r.rfind("│", 0) == 0) {
        // display_width counts columns, not bytes, so the multi-byte border and sign characters
        // are measured as they are shown.
        EXPECT_EQ(terminal::display_width(r), c.width - 1) << c.name << ": " << r;
      }
    }
  }
}

TEST(SessionPickerForm, KeysFilterSelectAndCancel) {
  std::vector<json> recs = {{{"thread_id", "alpha"}}, {{"thread_id", "beta"}}};
  auto nav = std::make_shared<SessionPickerNavigator>(recs, cleaned);
  auto result = std::make_shared<std::optional<std::string>>();
  auto form = make_session_picker_form(nav, result);
  EXPECT_EQ(form.title, "Resume");
  EXPECT_TRUE(form.erase_when_done);
  // Control keys and tab are ignored by the picker. A paste adds to the filter, and Enter returns
  // the only matching thread.
  EXPECT_EQ(form.on_key(key(KeyCode::control, "\x01")), FormReply::ignore);
  EXPECT_EQ(form.on_key(key(KeyCode::tab)), FormReply::ignore);
  EXPECT_EQ(form.on_key(key(KeyCode::paste, "be")), FormReply::redraw);
  EXPECT_EQ(nav->filter_text, "be");
  EXPECT_EQ(form.on_key(key(KeyCode::enter)), FormReply::finish);
  EXPECT_EQ(*result, "beta");

  // After the extra text, no thread passes the filter, so Enter finishes with no choice, and
  // escape cancels.
  EXPECT_EQ(form.on_key(key(KeyCode::text, "zz")), FormReply::redraw);
  EXPECT_EQ(form.on_key(key(KeyCode::enter)), FormReply::finish);
  EXPECT_EQ(*result, std::nullopt);  // nothing passes: no choice
  EXPECT_EQ(form.on_key(key(KeyCode::escape)), FormReply::cancel);
}

}  // namespace
}  // namespace vornik::pilotdeck
