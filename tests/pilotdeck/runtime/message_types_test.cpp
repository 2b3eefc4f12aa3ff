#include <gtest/gtest.h>

#include "runtime/message_types.hpp"

namespace vornik::pilotdeck {
namespace {

TEST(NormalizeMessageType, FoldsAliasesOnlyOnExactNames) {
  struct Case {
    Json raw;
    std::string expected;
  };
  const Case cases[] = {
      {Json(), ""},
      {"", ""},
      {0, ""},
      {false, ""},
      {Json::array(), ""},
      {Json::object(), ""},
      {"askuserinput", "ask_message"},
      {"ask_user_input", "ask_message"},
      {"ask_message", "ask_message"},
      {"collect-plan", "collection_plan"},
      {"collect_plan", "collection_plan"},
      {"Ask_Message", "Ask_Message"},
      {" ask_message", " ask_message"},
      {7, "7"},
      {"agent_message", "agent_message"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_message_type(c.raw), c.expected) << c.raw.dump();
}

// Activity and visibility of every message class, in plain and styled output.
TEST(MessageClasses, ActivityAndVisibilityTable) {
  struct Case {
    Json msg;
    bool activity, visible_plain, visible_styled;
  };
  auto t = [](std::string_view type) { return Json{{"type", type}}; };
  auto commentary = [](std::string_view type, Json phase) {
    Json m{{"type", type}};
    if (!phase.is_null()) m["phase"] = phase;
    return m;
  };
  const Case cases[] = {
      {t("complete"), false, false, false},
      {t("terminated"), false, false, false},
      {t("_connection_error"), false, false, false},
      {t("metadata"), false, false, false},
      {t("config"), false, false, false},
      {t("topic_message"), false, false, false},
      {t("agent_message"), true, true, true},
      {t("file_monitor"), true, true, true},
      {commentary("commentary", "complete"), false, true, false},
      {commentary("child_step_commentary", "complete"), false, true, false},
      {commentary("inter_child_text", "complete"), false, true, false},
      {commentary("commentary", "Complete"), false, false, false},
      {commentary("commentary", nullptr), false, false, false},
      {commentary("commentary", "running"), false, false, false},
      {t("thinking_commentary"), false, false, false},
      {t("agent_thinking"), false, false, false},
      {t("step_discovered"), false, false, false},
      {t("step_started"), false, false, false},
      {t("step_progress"), false, false, false},
      {t("heartbeat"), false, false, false},
      {t("ask_message"), true, false, true},
      {t("askuserinput"), true, false, true},
      {t("ask_user_input"), true, false, true},
      {t("collection_plan"), true, false, true},
      {t("collect-plan"), true, false, true},
      {t("_raw"), true, false, true},
      {t("resume_complete"), true, false, true},
      {t("turn_state"), true, false, true},
      {Json::object(), true, false, true},
      {Json{{"type", ""}}, true, false, true},
      {Json{{"type", 7}}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.dump());
    EXPECT_EQ(message_counts_as_completion_activity(c.msg, true), c.activity);
    EXPECT_EQ(message_counts_as_completion_activity(c.msg, false), c.activity);
    EXPECT_EQ(message_is_user_visible_output(c.msg, true), c.visible_plain);
    EXPECT_EQ(message_is_user_visible_output(c.msg, false), c.visible_styled);
  }
}

TEST(MessageClasses, RejectAMessageThatIsNotAnObject) {
  for (const Json& bad : {Json(), Json("agent_message"), Json::array()}) {
    EXPECT_THROW(message_counts_as_completion_activity(bad, false), std::invalid_argument);
    EXPECT_THROW(message_is_user_visible_output(bad, true), std::invalid_argument);
  }
}

TEST(MessageClasses, SetsHoldTheirMembers) {
  EXPECT_TRUE(TERMINAL_MESSAGE_TYPES.contains("_connection_error"));
  EXPECT_FALSE(TERMINAL_MESSAGE_TYPES.contains("turn_state"));
  EXPECT_EQ(PROGRESS_MESSAGE_TYPES.size(), 9u);
  EXPECT_TRUE(METADATA_ONLY_MESSAGE_TYPES.contains("topic_message"));
  EXPECT_FALSE(ASK_MESSAGE_TYPES.contains("Ask_Message"));
}

TEST(TopicTitle, KeysInOrderThenThePayload) {
  struct Case {
    Json msg;
    std::string title;
  };
  const Case cases[] = {
      {{{"message", "   "}, {"title", "  Trip  "}}, "Trip"},
      {{{"topic", 0}, {"payload", {{"name", "From payload"}}}}, "From payload"},
      {{{"payload", "not an object"}}, ""},
      {{{"title", 42}}, "42"},
      {{{"name", "Top"}, {"payload", {{"message", "Inner"}}}}, "Top"},
      {{{"message", nullptr}, {"topic", false}, {"title", Json::array()}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_topic_message_title(c.msg), c.title) << c.msg.dump();
}

}  // namespace
}  // namespace vornik::pilotdeck
