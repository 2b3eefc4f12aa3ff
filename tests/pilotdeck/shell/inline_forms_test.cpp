#include <gtest/gtest.h>

#include "shell/inline_forms.hpp"

namespace vornik::pilotdeck {
namespace {

using json = nlohmann::ordered_json;
using terminal::FormReply;
using terminal::Key;
using terminal::KeyCode;

Key key(KeyCode c, std::string text = {}) { return Key{c, std::move(text)}; }

std::string row_text(const terminal::Line& row) {
  std::string out;
  for (const auto& f : row) out += f.text;
  return out;
}

renderer::AskPromptRequest ask_request(const char* id, json questions) {
  return renderer::parse_ask_request({{"message_id", id}, {"questions", std::move(questions)}});
}

TEST(AskForm, KeysDriveNavigatorAndEnterFinishesWithAnswers) {
  renderer::AskPromptRequest req =
      ask_request("m9", json::array({{{"question", "Q1"}, {"options", json::array({{{"label", "a"}}, {{"label", "b"}}})}},
                                     {{"question", "Q2"}}}));
  auto nav = std::make_shared<AskPromptNavigator>(req, "later");
  auto result = std::make_shared<std::optional<AskAnswers>>();
  auto form = make_ask_form(nav, result);
  EXPECT_EQ(form.title, "Agent asked for input");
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
  auto nav = std::make_shared<AskPromptNavigator>(req, "later");
  auto result = std::make_shared<std::optional<AskAnswers>>();
  auto form = make_ask_form(nav, result);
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
  auto nav = std::make_shared<AskPromptNavigator>(req, "later");
  auto result = std::make_shared<std::optional<AskAnswers>>();
  terminal::Frame f = terminal::render_form(make_ask_form(nav, result), 90);
  EXPECT_EQ(row_text(f.lines[0]).rfind("┌─ Agent asked for input ─", 0), 0u);
  EXPECT_EQ(row_text(f.lines[1]).rfind("│ Need input · m", 0), 0u);
  EXPECT_EQ(row_text(f.lines.back()).rfind("└", 0), 0u);
}

TEST(SessionPickerForm, KeysFilterSelectAndCancel) {
  std::vector<json> recs = {{{"thread_id", "alpha"}}, {{"thread_id", "beta"}}};
  auto nav = std::make_shared<SessionPickerNavigator>(recs);
  auto result = std::make_shared<std::optional<std::string>>();
  auto form = make_session_picker_form(nav, result);
  EXPECT_EQ(form.title, "Resume");
  EXPECT_TRUE(form.erase_when_done);
  EXPECT_EQ(form.on_key(key(KeyCode::control, "\x01")), FormReply::ignore);
  EXPECT_EQ(form.on_key(key(KeyCode::tab)), FormReply::ignore);
  EXPECT_EQ(form.on_key(key(KeyCode::paste, "be")), FormReply::redraw);
  EXPECT_EQ(nav->filter_text, "be");
  EXPECT_EQ(form.on_key(key(KeyCode::enter)), FormReply::finish);
  EXPECT_EQ(*result, "beta");

  EXPECT_EQ(form.on_key(key(KeyCode::text, "zz")), FormReply::redraw);
  EXPECT_EQ(form.on_key(key(KeyCode::enter)), FormReply::finish);
  EXPECT_EQ(*result, std::nullopt);  // nothing passes: no choice
  EXPECT_EQ(form.on_key(key(KeyCode::escape)), FormReply::cancel);
}

}  // namespace
}  // namespace vornik::pilotdeck
