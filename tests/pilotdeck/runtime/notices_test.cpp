#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wirelet/types.hpp>

#include "runtime/notices.hpp"

namespace vornik::pilotdeck {
namespace {

using wirelet::SessionBindingUpdate;

TEST(SessionBindingNotice, TextsForEachBinding) {
  struct Case {
    SessionBindingUpdate binding;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"T1", "T2", false, false, true}, std::nullopt},  // not explicit: never a notice
      {{"", "T1", true, false, false}, std::nullopt},
      {{std::nullopt, "T1", true, true, false}, std::nullopt},
      {{"T1", "T2", true, std::nullopt, true}, "requested thread T1, server resumed T2"},
      {{"T1", "T1", true, false, false}, "reusing thread T1"},
      {{"T1", "T1", true, true, false}, "requested thread T1 started a new session"},
      {{"T1", "T1", true, std::nullopt, false}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_session_binding_notice(c.binding), c.expected);
}

TEST(ResumeContext, ReadsPayloadThenEffectiveConfig) {
  EXPECT_EQ(extract_resume_context(Json::parse(R"({"type":"config"})")), Json::object());
  EXPECT_EQ(extract_resume_context(Json::parse(R"({"config":"text"})")), Json::object());

  Json ctx = extract_resume_context(Json::parse(
      R"({"thread_id":"TOP","config":{"scenario":"","config":{"scenario":"general","language":"de"}}})"));
  EXPECT_EQ(ctx.dump(),
            R"({"thread_id":"TOP","scenario":"general","language":"de","config_payload":{"scenario":"general","language":"de"}})");

  ctx = extract_resume_context(Json::parse(
      R"({"config":{"thread_id":"P","user_language":"zh","language":"en","config":{}}})"));
  EXPECT_EQ(ctx["thread_id"], "P");
  EXPECT_EQ(ctx["language"], "zh");
  EXPECT_EQ(ctx["scenario"], nullptr);
  EXPECT_EQ(ctx["config_payload"]["thread_id"], "P");  // an empty nested config: the payload itself
}

TEST(ResumeDriftNotice, ReportsEachDifferenceInOrder) {
  auto config_msg = [](std::string_view payload) { return Json::parse(R"({"type":"config","config":)" + std::string(payload) + "}"); };
  const Json requested = Json::parse(R"({"a":1,"b":2})");
  struct Case {
    Json message;
    std::optional<std::string> scenario, language;
    Json requested_config;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Json::parse(R"({"type":"config"})"), "general", "en", requested, std::nullopt},
      {config_msg(R"({"scenario":"sales"})"), "general", std::nullopt, nullptr,
       "resumed context differs: scenario=sales (requested general)"},
      {config_msg(R"({"scenario":"sales","language":"de"})"), "general", "en", nullptr,
       "resumed context differs: scenario=sales (requested general), language=de (requested en)"},
      {config_msg(R"({"language":"de"})"), std::nullopt, std::nullopt, nullptr, std::nullopt},
      {config_msg(R"({"scenario":7})"), "7", std::nullopt, nullptr, "resumed context differs: scenario=7 (requested 7)"},
      {config_msg(R"({"scenario":"general"})"), "", std::nullopt, nullptr, std::nullopt},
      {config_msg(R"({"config":{"b":2,"a":1}})"), std::nullopt, std::nullopt, requested, std::nullopt},
      {config_msg(R"({"config":{"a":1.0}})"), std::nullopt, std::nullopt, Json::parse(R"({"a":1})"),
       "resumed context differs: config differs from the request"},
      {config_msg(R"({"config":{"a":"1"}})"), std::nullopt, std::nullopt, Json::parse(R"({"a":1})"),
       "resumed context differs: config differs from the request"},
      {config_msg(R"({"config":{"a":1}})"), std::nullopt, std::nullopt, Json::object(),
       "resumed context differs: config differs from the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(build_resume_drift_notice(c.message, c.scenario, c.language, c.requested_config), c.expected);
  }
}

TEST(CompareValue, CanonicalTexts) {
  EXPECT_EQ(normalize_compare_value(nullptr), std::nullopt);
  EXPECT_EQ(normalize_compare_value("  "), std::nullopt);
  EXPECT_EQ(normalize_compare_value(" x "), "x");
  EXPECT_EQ(normalize_compare_value(Json::parse(R"({"b":{"d":1,"c":2},"a":["é"]})")),
            R"({"a":["é"],"b":{"c":2,"d":1}})");
  EXPECT_NE(normalize_compare_value(Json::parse("[1,2]")), normalize_compare_value(Json::parse("[2,1]")));
}

TEST(OneShotThreadHint, Text) {
  EXPECT_EQ(build_one_shot_thread_hint("T1"), "thread_id=T1 | reuse with --thread-id T1 or /resume T1");
}

// The server names the thread: a line break, an escape or a right-to-left override in its id
// must not split the hint or reorder it.
TEST(OneShotThreadHint, ServerTextStaysOnOneLineWithItsControlsShown) {
  struct Case {
    std::string id;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"x\x1b[2Jy", "x\\x1b[2Jy"},
      {"t-\u202egnp.exe", "t-\\u202egnp.exe"},
      {"t-\u2066x\u2069\u200f", "t-\\u2066x\\u2069\\u200f"},
      {"t-\u061cx", "t-\\u061cx"},
      {"t\u2028u", "t\\u2028u"},
      {"t\xc2\x9bu", "t\\u009bu"},
      {"caf\xe9", "caf\\xe9"},
      {"thread-é-中", "thread-é-中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_one_shot_thread_hint(c.id),
              "thread_id=" + c.shown + " | reuse with --thread-id " + c.shown + " or /resume " + c.shown);
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
