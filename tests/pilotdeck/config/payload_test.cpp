/*
 * Tests parsing of the --config payload and the helpers that read values from the parsed tree.
 * parse_config_payload first tries strict JSON, then a loose list of key:value or key=value pairs,
 * and throws a CliInvocationError when the result is not an object. find_config_value searches a
 * parsed tree depth-first. resolve_configured_token turns a defaultToken value into an access
 * token and may check, refresh and save it through a login service. The token tests use a NiceMock
 * FakeLoginService whose defaults are installed by with_defaults, with individual calls overridden
 * per case.
 */
#include "config/errors.hpp"
#include "config/payload.hpp"
#include "test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

struct PayloadCase {
  std::string raw;
  std::string expected;  // compact JSON of the result
};

TEST(ParseConfigPayload, JsonAndLooseForms) {
  // A valid JSON object keeps its key order and value types. In the loose form values become
  // strings, except that true or false in any case becomes a boolean and null or none becomes
  // null; blank pairs are skipped, a repeated key keeps its last value, and one outer pair of
  // braces is dropped. "time=10:30" yields key "time=10" and value "30", so the colon wins over an
  // earlier '='.
  const std::vector<PayloadCase> cases = {
      {R"({"harbrook_account":"123"})", R"({"harbrook_account":"123"})"},
      {"{}", "{}"},
      {R"({"b":1,"a":{"c":[1,2]}})", R"({"b":1,"a":{"c":[1,2]}})"},
      {"{harbrook_account:123, region='eu, west', debug=TRUE, mode:null}",
       R"({"harbrook_account":"123","region":"eu, west","debug":true,"mode":null})"},
      {"harbrook_account:123", R"({"harbrook_account":"123"})"},
      {"time=10:30", R"({"time=10":"30"})"},
      {"'a:b':1", R"({"'a":"b':1"})"},
      {"a:1,,b:2", R"({"a":"1","b":"2"})"},
      {"a:1,", R"({"a":"1"})"},
      {"a:", R"({"a":""})"},
      {R"(flag:"true")", R"({"flag":true})"},
      {R"(x:"True ")", R"({"x":"True "})"},
      {"note:{x:1}", R"({"note":"{x:1}"})"},
      {"{a:{b:1}}", R"({"a":"{b:1}"})"},
      {"{a:1", R"({"{a":"1"})"},
      {"a:1, a:2, b:none", R"({"a":"2","b":null})"},
      {"{ }", "{}"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_payload(c.raw);
    ASSERT_TRUE(parsed) << c.raw;
    EXPECT_EQ(parsed->dump(), c.expected) << c.raw;
  }
  // An absent or all-blank payload gives nullopt rather than an error.
  EXPECT_EQ(parse_config_payload(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_config_payload(std::string("   ")), std::nullopt);
}

TEST(ParseConfigPayload, Errors) {
  const std::string syntax_hint =
      "Pass a valid JSON object, for example --config '{\"harbrook_account\":\"123\"}' or use a PowerShell-friendly "
      "object like --config \"{harbrook_account:123}\".";
  const std::string type_hint = "Pass a JSON object instead of an array, string, or number.";
  struct Case {
    std::string raw;
    std::string hint;
    bool has_detail;
  };
  // Valid JSON that is not an object gets the type hint and no detail. Text that is neither JSON
  // nor a usable loose list gets the syntax hint plus a detail; "a:1, b" fails because "b" has no
  // separator.
  const std::vector<Case> cases = {
      {"[1,2]", type_hint, false}, {"\"abc\"", type_hint, false}, {"42", type_hint, false},
      {"true", type_hint, false},  {"null", type_hint, false},     {"abc", syntax_hint, true},
      {"{,}", syntax_hint, true},  {":1", syntax_hint, true},      {"=1", syntax_hint, true},
      {"a:1, b", syntax_hint, true}};
  for (const auto& c : cases) {
    try {
      parse_config_payload(c.raw);
      ADD_FAILURE() << "accepted " << c.raw;
    } catch (const CliInvocationError& e) {
      EXPECT_EQ(e.category(), "config");
      EXPECT_EQ(e.summary(), "Invalid --config JSON.");
      EXPECT_EQ(e.hint(), c.hint) << c.raw;
      EXPECT_EQ(e.detail().has_value(), c.has_detail) << c.raw;
    }
  }
}

// A number beyond a double is the reader's out-of-range error, not a syntax error: it must
// still end as a bad --config report (or a loose object), never escape as another exception.
TEST(ParseConfigPayload, NumberTooLargeIsABadConfigNotACrash) {
  // "[12e551t1 !#}" is both out of range and malformed. The loop only requires that anything
  // thrown is a CliInvocationError, because any other exception would escape the catch and fail
  // the test; accepting the text as an object also passes.
  for (const std::string raw : {"[1e999]", "{\"a\": 1e999}", "[12e551t1 !#}"}) {
    try {
      parse_config_payload(raw);
    } catch (const CliInvocationError& e) {
      EXPECT_EQ(e.summary(), "Invalid --config JSON.") << raw;
    }
  }
}

TEST(ParseConfigPayload, ErrorDetailNeverQuotesTheInput) {
  // The inputs place a marker text in different positions; the detail must report a column and
  // must not contain the marker.
  const std::string secret = "sk-live-SECRET123";
  for (const std::string& raw : {"{defaultToken " + secret + "}", "[\"defaultToken\", " + secret + "]",
                                "abc " + secret, "\"" + secret}) {
    try {
      parse_config_payload(raw);
      ADD_FAILURE() << raw;
    } catch (const CliInvocationError& e) {
      ASSERT_TRUE(e.detail());
      EXPECT_EQ(e.detail()->find("SECRET"), std::string::npos) << *e.detail();
      EXPECT_NE(e.detail()->find("column"), std::string::npos) << *e.detail();
    }
  }
}

TEST(ParseConfigPayload, DeepNestingIsRejected) {
  // 5000 nested arrays exceed the depth limit and are refused as a bad config, while 50 levels
  // still parse.
  std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_THROW(parse_config_payload(deep), CliInvocationError);
  std::string fine = "{\"a\":" + std::string(50, '[') + std::string(50, ']') + "}";
  EXPECT_TRUE(parse_config_payload(fine));
}

TEST(LooseHelpers, SplitAndStrip) {
  // Splits happen only at commas outside single or double quotes; the blank piece from ",," is
  // dropped and each piece is trimmed.
  EXPECT_EQ(split_top_level_pairs("a:1, b:'x,y' ,, c:\"p,'q\""),
            (std::vector<std::string>{"a:1", "b:'x,y'", "c:\"p,'q\""}));
  // An unclosed quote runs to the end of the text, so no split happens.
  EXPECT_EQ(split_top_level_pairs("a:'open, b:2"), (std::vector<std::string>{"a:'open, b:2"}));
  // strip_wrapping_quotes removes one matching outer pair only: mismatched quotes and a lone quote
  // are left as they are, and "'' x ''" loses just its outermost pair.
  EXPECT_EQ(strip_wrapping_quotes("\"\""), "");
  EXPECT_EQ(strip_wrapping_quotes("\"x'"), "\"x'");
  EXPECT_EQ(strip_wrapping_quotes("'"), "'");
  EXPECT_EQ(strip_wrapping_quotes("'' x ''"), "' x '");
}

TEST(FindConfigValue, DepthFirstFirstMatch) {
  struct Case {
    std::string payload;
    std::optional<std::string> expected;
  };
  // A child is searched before its later siblings, in document order, so "u" under n beats the
  // later top-level "t". Keys match case-sensitively, arrays are searched, and a bare string has
  // no keys. In the first row the null defaultToken inside a hides the "x" below it, so the result
  // is the "y" under c.
  const std::vector<Case> cases = {
      {R"({"a": {"defaultToken": null, "b": {"defaultToken": "x"}}, "c": {"defaultToken": "y"}})", "y"},
      {R"({"defaultToken": "t", "n": {"defaultToken": "u"}})", "t"},
      {R"({"n": {"defaultToken": "u"}, "defaultToken": "t"})", "u"},
      {R"({"DefaultToken": "t"})", std::nullopt},
      {R"({"list": [1, {"x": 2}, {"defaultToken": "in-array"}]})", "in-array"},
      {R"("defaultToken")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_config_value(Json::parse(c.payload), "defaultToken");
    if (c.expected) {
      ASSERT_TRUE(found) << c.payload;
      EXPECT_EQ(*found, *c.expected);
    } else {
      EXPECT_FALSE(found) << c.payload;
    }
  }
}

TEST(FindConfigValue, StopsBelowDepthLimit) {
  Json nested = Json::object({{"defaultToken", "deep"}});
  // Wrapping the value MAX_JSON_DEPTH + 5 times puts it below the depth limit, so it is not found;
  // ten array levels are still within reach.
  for (int i = 0; i < MAX_JSON_DEPTH + 5; ++i) nested = Json::object({{"n", nested}});
  EXPECT_FALSE(find_config_value(nested, "defaultToken"));
  Json shallow = Json::object({{"defaultToken", "ok"}});
  for (int i = 0; i < 10; ++i) shallow = Json::array({shallow});
  EXPECT_EQ(find_config_value(shallow, "defaultToken"), Json("ok"));
}

class ConfiguredTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { login.with_defaults(); }
  std::optional<ConfiguredToken> resolve(const std::string& payload) {
    // Every lookup uses the same base URL and client id, which the test for foreign token objects
    // compares against.
    return resolve_configured_token(Json::parse(payload), login, "https://auth.test", "vornik-cli");
  }
  NiceMock<testing::FakeLoginService> login;
};

TEST_F(ConfiguredTokenTest, PlainValues) {
  EXPECT_FALSE(resolve(R"({"x": 1})"));
  EXPECT_FALSE(resolve_configured_token(std::nullopt, login, "https://auth.test", "vornik-cli"));
  // A string token is trimmed, a blank one gives nothing, and a number becomes its text. An object
  // without token fields is kept as its compact JSON text, with no token record.
  EXPECT_EQ(resolve(R"({"defaultToken": "  abc "})")->access_token, "abc");
  EXPECT_FALSE(resolve(R"({"defaultToken": "  "})"));
  EXPECT_EQ(resolve(R"({"defaultToken": 42})")->access_token, "42");
  EXPECT_EQ(resolve(R"({"defaultToken": "{abc}"})")->access_token, "{abc}");
  auto plain = resolve(R"({"defaultToken": {"other": 1}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->access_token, R"({"other":1})");
  EXPECT_FALSE(plain->tokens);
}

TEST_F(ConfiguredTokenTest, FieldConversions) {
  struct Case {
    std::string object;
    double expires_in;
    double saved_at;
  };
  // expiresIn is used when it is a positive whole number or a whole-number string, and a
  // fractional number is truncated (90.9 gives 90); "90.5", 0 and null fall back to 3600. A
  // saved_at of 0 lets savedAt be read, a saved_at of "abc" gives 0 without using savedAt, and " 7
  // " is trimmed to 7.
  const std::vector<Case> cases = {
      {R"({"accessToken":"a","expiresIn":"90"})", 90, 0},
      {R"({"accessToken":"a","expiresIn":"90.5"})", 3600, 0},
      {R"({"accessToken":"a","expiresIn":90.9})", 90, 0},
      {R"({"accessToken":"a","expiresIn":0})", 3600, 0},
      {R"({"accessToken":"a","expiresIn":null})", 3600, 0},
      {R"({"accessToken":"a","saved_at":0,"savedAt":123.5})", 3600, 123.5},
      {R"({"accessToken":"a","saved_at":"abc","savedAt":5})", 3600, 0},
      {R"({"accessToken":"a","savedAt":" 7 "})", 3600, 7},
  };
  for (const auto& c : cases) {
    auto tokens = configured_tokens_from_payload(Json::parse(c.object), login, "https://auth.test", "vornik-cli");
    ASSERT_TRUE(tokens) << c.object;
    EXPECT_EQ(tokens->expires_in, c.expires_in) << c.object;
    EXPECT_EQ(tokens->saved_at, c.saved_at) << c.object;
    EXPECT_EQ(tokens->oauth_base_url, "https://auth.test");
    EXPECT_EQ(tokens->client_id, "vornik-cli");
  }
  // The token object may also arrive as a JSON string. It is parsed and its fields are trimmed,
  // and a missing access token becomes empty.
  auto from_text = configured_tokens_from_payload(Json(R"( {"refreshToken":" r ","client_id":" vornik-cli "} )"),
                                                  login, "https://auth.test", "vornik-cli");
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->refresh_token, "r");
  EXPECT_EQ(from_text->access_token, "");
  EXPECT_EQ(from_text->client_id, "vornik-cli");
}

// An object whose base URL or client id differs from the expected pair gives no token, and nothing
// is refreshed or saved.
TEST_F(ConfiguredTokenTest, ObjectForAnotherServiceOrClientIsIgnored) {
  EXPECT_CALL(login, refresh_tokens(_, _, _)).Times(0);
  EXPECT_CALL(login, save_tokens(_)).Times(0);
  EXPECT_FALSE(resolve(R"({"defaultToken": {"accessToken":"a","refreshToken":"r","oauth_base_url":"https://other"}})"));
  EXPECT_FALSE(resolve(R"({"defaultToken": {"accessToken":"a","client_id":"someone-else"}})"));
}

TEST_F(ConfiguredTokenTest, TokenObjectWithARefreshTokenBecomesTheSavedLogin) {
  struct Case {
    const char* name;
    const char* payload;
    bool still_valid;
    std::optional<std::string> refreshed_access;  // absent: the refresh fails
    std::optional<std::string> token;             // the run's token
    std::optional<std::pair<std::string, std::string>> saved;  // access and refresh token saved
  };
  // A valid token is saved only when it comes with a refresh token. An expired one is refreshed
  // only when it has a refresh token, and the refreshed pair, including the new refresh token
  // "r2", is saved and returned. A refresh that throws, or one that returns an empty access token,
  // gives no token and saves nothing.
  const Case cases[] = {
      {"valid with a refresh token", R"({"cfg": {"defaultToken": {"accessToken":"a","refreshToken":"r"}}})", true,
       std::nullopt, "a", std::pair<std::string, std::string>{"a", "r"}},
      {"valid without a refresh token", R"({"defaultToken": {"accessToken":"a"}})", true, std::nullopt, "a",
       std::nullopt},
      {"expired, refreshed", R"({"defaultToken": {"accessToken":"a","refreshToken":"r"}})", false, "new", "new",
       std::pair<std::string, std::string>{"new", "r2"}},
      {"expired, nothing to refresh with", R"({"defaultToken": {"accessToken":"a"}})", false, std::nullopt,
       std::nullopt, std::nullopt},
      {"expired, refresh fails", R"({"defaultToken": {"accessToken":"a","refreshToken":"r"}})", false, std::nullopt,
       std::nullopt, std::nullopt},
      {"expired, refresh gives no access token", R"({"defaultToken": {"accessToken":"a","refreshToken":"r"}})",
       false, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case builds its own service, so the stubs and saved tokens of one case cannot reach the
    // next.
    NiceMock<testing::FakeLoginService> service;
    service.with_defaults();
    std::optional<oauth::OAuthTokens> saved;
    ON_CALL(service, token_is_still_valid(_)).WillByDefault(Return(c.still_valid));
    // Records whatever the code under test saves, so the saved pair can be checked.
    ON_CALL(service, save_tokens(_)).WillByDefault([&saved](const oauth::OAuthTokens& t) { saved = t; });
    if (c.refreshed_access) {
      oauth::OAuthTokens fresh;
      fresh.access_token = *c.refreshed_access;
      fresh.refresh_token = "r2";
      fresh.oauth_base_url = "https://auth.test";
      fresh.client_id = "vornik-cli";
      // The refresh answers only for this base URL, client id and refresh token "r"; other
      // arguments get whatever with_defaults set up.
      ON_CALL(service, refresh_tokens("https://auth.test", "vornik-cli", "r")).WillByDefault(Return(fresh));
    } else {
      ON_CALL(service, refresh_tokens(_, _, _)).WillByDefault(::testing::Throw(std::runtime_error("refresh failed")));
    }
    auto token = resolve_configured_token(Json::parse(c.payload), service, "https://auth.test", "vornik-cli");
    ASSERT_EQ(token.has_value(), c.token.has_value()) << c.name;
    if (token) {
      EXPECT_EQ(token->access_token, *c.token) << c.name;
      ASSERT_TRUE(token->tokens) << c.name;
      // The returned record carries the refreshed or configured refresh token, or an empty one
      // when nothing was saved.
      EXPECT_EQ(token->tokens->refresh_token, c.saved ? c.saved->second : "") << c.name;
    }
    ASSERT_EQ(saved.has_value(), c.saved.has_value()) << c.name;
    if (saved) {
      EXPECT_EQ(saved->access_token, c.saved->first) << c.name;
      EXPECT_EQ(saved->refresh_token, c.saved->second) << c.name;
      EXPECT_EQ(saved->oauth_base_url, "https://auth.test") << c.name;
      EXPECT_EQ(saved->client_id, "vornik-cli") << c.name;
    }
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
