/*
 * Tests AskPromptNavigator, the state behind the ask form. It covers tolerant reading of questions
 * and labels, wrapping moves between questions and options, custom mode for typed answers, and
 * accept_current. accept_current moves to the next unanswered question and returns the answers
 * keyed by question text only once every question is answered. The tests also check the fragments
 * the navigator draws. Requests go through parse_ask_request with message id "m1", and texts are
 * shown cleaned.
 */
#include <gtest/gtest.h>

#include "shell/ask_navigator.hpp"
#include "cleaned_text.hpp"

namespace vornik::pilotdeck {
namespace {

using testing_support::cleaned;

using json = nlohmann::ordered_json;

// The request as the renderer reads it from an ask message.
renderer::AskPromptRequest request(json questions) {
  return renderer::parse_ask_request({{"message_id", "m1"}, {"questions", std::move(questions)}});
}

json choice(const char* text, std::vector<const char*> labels) {
  json options = json::array();
  for (auto* l : labels) options.push_back({{"label", l}});
  return {{"question", text}, {"options", options}};
}

json free_form(const char* text) { return {{"question", text}}; }

std::string joined(const terminal::Fragments& fs) {
  std::string out;
  for (const auto& f : fs) out += f.text;
  return out;
}

// Labels that are "", missing or null are dropped, and the number 7 is kept as "7". A null
// question reads as "", and null options leave no labels.
TEST(AskPromptNavigator, ReadsQuestionsAndLabelsTolerantly) {
  auto req = request(json::array({
      {{"question", "Pick"}, {"options", json::array({{{"label", "a"}}, {{"label", ""}}, json::object(), {{"label", 7}}, {{"label", nullptr}}})}},
      {{"question", nullptr}},
      {{"options", nullptr}},
  }));
  AskPromptNavigator nav(req, "later", cleaned);
  ASSERT_EQ(nav.questions.size(), 3u);
  EXPECT_EQ(nav.questions[0].labels, (std::vector<std::string>{"a", "7"}));
  EXPECT_EQ(nav.questions[1].question_text, "");
  EXPECT_TRUE(nav.questions[2].labels.empty());
  EXPECT_FALSE(nav.custom_mode);
}

// A question without options opens in custom mode, drawing the free-form hint and an empty answer
// with the cursor sign ▌.
TEST(AskPromptNavigator, FreeFormFirstQuestionStartsInCustomMode) {
  AskPromptNavigator nav(request(json::array({free_form("Why?")})), "later", cleaned);
  EXPECT_TRUE(nav.custom_mode);
  std::string drawn = joined(nav.render_fragments());
  EXPECT_NE(drawn.find(" Free-form answer required\n\nCustom answer: ▌\n"), std::string::npos) << drawn;
}

// move_question(-1) from Q1 wraps to the last question (index 2), whose lack of options turns on
// custom mode. move_option(-1) from option 0 wraps to option 2.
TEST(AskPromptNavigator, MovesWrapAroundQuestionsAndOptions) {
  AskPromptNavigator nav(request(json::array({choice("A", {"x", "y", "z"}), choice("B", {"p"}), free_form("C")})), "d", cleaned);
  nav.move_question(-1);
  EXPECT_EQ(nav.current_index, 2u);
  EXPECT_TRUE(nav.custom_mode);  // C has no options
  nav.move_question(1);
  EXPECT_EQ(nav.current_index, 0u);
  EXPECT_FALSE(nav.custom_mode);
  nav.move_option(-1);
  EXPECT_EQ(nav.current()->selected_index, 2u);
  nav.toggle_custom_mode();
  nav.move_option(1);  // ignored in custom mode
  EXPECT_EQ(nav.current()->selected_index, 2u);
}

// In custom mode, no option row gets the selected style, and option rows show the plain "   ○ "
// prefix.
TEST(AskPromptNavigator, CustomModeDrawsNoSelectedOption) {
  AskPromptNavigator nav(request(json::array({choice("A", {"x", "y"})})), "d", cleaned);
  nav.toggle_custom_mode();
  for (const auto& f : nav.render_fragments()) {
    EXPECT_NE(f.style, "ask-option-selected");
    if (f.style == "ask-option") {
      EXPECT_EQ(f.text.rfind("   ○ ", 0), 0u);
    }
  }
}

// Whitespace-only text on A is accepted and moves to B, but not everything is answered yet. On B,
// backspace removes all of the multi-byte "中". The final answers trim "  word " to "word", and
// blank A falls back to the default "later".
TEST(AskPromptNavigator, ResolvesCustomAnswersWithTrimAndDefault) {
  AskPromptNavigator nav(request(json::array({free_form("A"), free_form("B")})), "later", cleaned);
  nav.append_custom_text("   ");
  EXPECT_FALSE(nav.accept_current());
  nav.append_custom_text("  word ");
  nav.append_custom_text("中");
  nav.backspace_custom_text();  // removes the whole character
  auto answers = nav.accept_current();
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (json{{"A", "later"}, {"B", "word"}}));
}

// Trace: move to B and accept, which goes to C (index 2). Select c2 and accept, which wraps to A
// (index 0), the only unanswered one. Accepting A returns every answer, ordered by question.
TEST(AskPromptNavigator, AcceptGoesToNextUnansweredWrapping) {
  AskPromptNavigator nav(request(json::array({choice("A", {"a1"}), choice("B", {"b1"}), choice("C", {"c1", "c2"})})), "d", cleaned);
  nav.move_question(1);
  EXPECT_FALSE(nav.accept_current());
  EXPECT_EQ(nav.current_index, 2u);
  nav.move_option(1);
  EXPECT_FALSE(nav.accept_current());
  EXPECT_EQ(nav.current_index, 0u);
  auto answers = nav.accept_current();
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->dump(), R"({"A":"a1","B":"b1","C":"c2"})");
}

// The question with empty text is left out of the answers, and the second "Same" overwrites the
// first.
TEST(AskPromptNavigator, EmptyTextsLeftOutAndRepeatedTextsKeepLastAnswer) {
  AskPromptNavigator nav(request(json::array({choice("Same", {"first"}), choice("", {"x"}), choice("Same", {"second"})})), "d", cleaned);
  nav.accept_current();
  nav.accept_current();
  auto answers = nav.accept_current();
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->dump(), R"({"Same":"second"})");
}

// A custom answer is kept when moving away. Coming back reopens custom mode with the text.
// cancel_custom_mode leaves the custom text as the answer, while toggle_custom_mode out of custom
// mode makes the selected option the answer again.
TEST(AskPromptNavigator, RevisitedCustomAnswerTogglesOrCancels) {
  AskPromptNavigator nav(request(json::array({choice("A", {"x", "y"}), choice("B", {"z"})})), "d", cleaned);
  nav.toggle_custom_mode();
  nav.append_custom_text("mine");
  EXPECT_FALSE(nav.accept_current());
  nav.move_question(-1);
  EXPECT_TRUE(nav.custom_mode);  // opens in custom mode with its text
  EXPECT_EQ(nav.current()->custom_text, "mine");
  nav.cancel_custom_mode();
  EXPECT_EQ(nav.resolved_answer(*nav.current()), "mine");  // still the custom answer
  nav.move_question(0);
  EXPECT_TRUE(nav.custom_mode);
  nav.toggle_custom_mode();
  EXPECT_EQ(nav.resolved_answer(*nav.current()), "x");  // toggling out makes the option the answer
}

// After Q1 is accepted and revisited, its tab shows ✓ with the current style and Q2 shows ○. The
// selected option row shows ❯ ◉.
TEST(AskPromptNavigator, DrawsTitleTabsAndOptions) {
  AskPromptNavigator nav(request(json::array({choice("A?", {"x", "y"}), free_form("B?")})), "d", cleaned);
  nav.accept_current();
  nav.move_question(-1);
  terminal::Fragments expected = {
      {"ask-title", "Need input · m1\n"},
      {"ask-hint", "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"},
      {"ask-tab-current", " ✓ Q1 "},
      {"ask-tab", " ○ Q2 "},
      {"", "\n\n"},
      {"ask-question", "A?\n"},
      {"ask-option-selected", " ❯ ◉ x\n"},
      {"ask-option", "   ○ y\n"},
      {"", "\n"},
      {"ask-hint", "Tab to type a custom answer for this question\n"},
  };
  EXPECT_EQ(nav.render_fragments(), expected);
}

// With no questions, every move and edit is a no-op, current() is nullptr, and accept_current at
// once returns an empty answer object.
TEST(AskPromptNavigator, NoQuestionsIsHarmless) {
  AskPromptNavigator nav(request(json::array()), "d", cleaned);
  EXPECT_EQ(nav.render_fragments(), (terminal::Fragments{{"", "No questions."}}));
  EXPECT_EQ(nav.current(), nullptr);
  nav.move_question(1);
  nav.move_option(1);
  nav.toggle_custom_mode();
  nav.append_custom_text("x");
  nav.cancel_custom_mode();
  nav.backspace_custom_text();
  auto answers = nav.accept_current();
  ASSERT_TRUE(answers);
  EXPECT_TRUE(answers->empty());
}

}  // namespace
}  // namespace vornik::pilotdeck
