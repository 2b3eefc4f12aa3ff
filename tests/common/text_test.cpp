#include <common/ascii.hpp>
#include <common/home.hpp>
#include <common/json_depth.hpp>
#include <common/json_truth.hpp>
#include <common/utf8.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace {

namespace utf8 = vornik::utf8;
using Json = nlohmann::ordered_json;

TEST(Utf8, DecodesOneSequenceAndSaysHowFarABadOneReaches) {
  struct Case {
    const char* what;
    std::string bytes;
    char32_t cp;
    std::size_t size;
    bool valid;
  };
  const char32_t R = utf8::REPLACEMENT;
  const Case cases[] = {
      {"ascii", "A", U'A', 1, true},
      {"nul", std::string(1, '\0'), 0, 1, true},
      {"two bytes, lowest", "\xC2\x80", 0x80, 2, true},
      {"two bytes, highest", "\xDF\xBF", 0x7FF, 2, true},
      {"three bytes, lowest", "\xE0\xA0\x80", 0x800, 3, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"stray continuation", "\x80", R, 1, false},
      {"overlong two bytes", "\xC0\xAF", R, 1, false},
      {"overlong two bytes, C1", "\xC1\xBF", R, 1, false},
      {"overlong three bytes", "\xE0\x9F\xBF", R, 1, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R, 1, false},
      {"high surrogate", "\xED\xA0\x80", R, 1, false},
      {"low surrogate", "\xED\xBF\xBF", R, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R, 1, false},
      {"lead past F4", "\xF5\x80\x80\x80", R, 1, false},
      {"lead FF", "\xFF", R, 1, false},
      {"truncated two bytes", "\xC3", R, 1, false},
      {"truncated three bytes", "\xE2\x82", R, 2, false},
      {"truncated four bytes", "\xF0\x9F\x98", R, 3, false},
      {"broken by ASCII", "\xE2\x82z", R, 2, false},
      {"broken by a new lead", "\xF0\x9F\xC3\xA9", R, 2, false},
  };
  for (const auto& c : cases) {
    const utf8::Step step = utf8::decode(c.bytes, 0);
    EXPECT_EQ(step.cp, c.cp) << c.what;
    EXPECT_EQ(step.size, c.size) << c.what;
    EXPECT_EQ(step.valid, c.valid) << c.what;
    // A whole text is valid exactly when its one sequence is.
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.what;
  }
}

TEST(Utf8, DecodesInsideATextAndValidatesAllOfIt) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(utf8::decode(text, 1).cp, 0xE9u);
  EXPECT_EQ(utf8::decode(text, 3).cp, 0x20ACu);
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_TRUE(utf8::is_valid(text));
  EXPECT_FALSE(utf8::is_valid(text + "\xE2\x82"));  // a cut-off tail
  EXPECT_FALSE(utf8::is_valid("ok\xFFok"));
}

TEST(Utf8, EncodesEveryLengthAndReplacesWhatCannotBeEncoded) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out = "<";
    utf8::append(out, cp);
    EXPECT_EQ(out, "<" + bytes) << std::hex << static_cast<unsigned long>(cp);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Du, 0x1Cu, 0x1Fu, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                     0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(utf8::is_space(c)) << std::hex << static_cast<unsigned long>(c);
  for (char32_t c : {0x00u, 0x08u, 0x0Eu, 0x21u, 0x84u, 0x200Bu, 0xFEFFu, 0xFFFDu, 0xFFFFFFFFu})
    EXPECT_FALSE(utf8::is_space(c)) << std::hex << static_cast<unsigned long>(c);
}

TEST(Ascii, TrimTakesOnlyAsciiWhiteSpaceOffBothEnds) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\tx\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
      {std::string_view("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vornik::ascii::trim(in), out) << in;
}

TEST(Ascii, LowerChangesOnlyTheAsciiCapitals) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"ABCXYZ abcxyz 0129", "abcxyz abcxyz 0129"},
      {"@[`{", "@[`{"},                                      // the neighbours of A-Z and a-z
      {"\xC3\x84\xC3\x96 \xC4\xB0", "\xC3\x84\xC3\x96 \xC4\xB0"},  // UTF-8 capitals stay as they are
      {"\xC4\xD6\xDC", "\xC4\xD6\xDC"},                      // Latin-1 capitals are no ASCII
      {std::string_view("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vornik::ascii::lower(in), out) << in;
}

TEST(JsonTruth, EmptyAndZeroValuesAreFalsy) {
  for (const Json& v : {Json(), Json(false), Json(0), Json(0u), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_TRUE(vornik::json_truth::is_falsy(v)) << v.dump();
  for (const Json& v : {Json(true), Json(-1), Json(7u), Json(0.5), Json(" "), Json::array({0}), Json::object({{"a", nullptr}}),
                        Json::binary({})})
    EXPECT_FALSE(vornik::json_truth::is_falsy(v)) << v.dump();
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  const std::string deep_101 = std::string(101, '[') + std::string(101, ']');
  const std::string deep_100 = std::string(100, '[') + std::string(100, ']');
  const struct {
    std::string text;
    bool within;
  } cases[] = {
      {"", true},
      {"42", true},
      {deep_100, true},
      {deep_101, false},
      {"{\"a\": " + deep_100 + "}", false},
      {"[\"" + std::string(500, '[') + "\"]", true},          // brackets inside a string
      {"[\"\\\"" + std::string(500, '{') + "\"]", true},    // after an escaped quote
      {std::string(60000, '[') + "1", false},                   // unbalanced text is still bounded
      {"]]]]" + deep_100, true},                                // stray closers do not go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(vornik::json_depth::within(c.text), c.within) << c.text.substr(0, 40);
  EXPECT_TRUE(vornik::json_depth::within("[[[]]]", 3));
  EXPECT_FALSE(vornik::json_depth::within("[[[]]]", 2));
}

TEST(Home, HomeVariableFirstThenTheAccountAndTildeExpansion) {
  vornik::test_support::ScopedEnv env("HOME", "/h/me/");
  EXPECT_EQ(vornik::home::folder(), "/h/me/");
  EXPECT_EQ(vornik::home::expand_user("~"), "/h/me");
  EXPECT_EQ(vornik::home::expand_user("~/a/b"), "/h/me/a/b");
  EXPECT_EQ(vornik::home::expand_user("a/~"), "a/~");
  EXPECT_EQ(vornik::home::expand_user("~no-such-user-here/x"), "~no-such-user-here/x");
  EXPECT_THROW(vornik::home::existing_folder(), std::runtime_error);  // /h/me does not exist
  // An empty HOME is not a folder: the account's entry serves, the same for every file.
  env.set("HOME", "");
  const std::string account = vornik::home::folder();
  EXPECT_FALSE(account.empty());
  EXPECT_EQ(vornik::home::expand_user("~/x"), (account == "/" ? "" : account) + "/x");
  env.unset("HOME");
  EXPECT_EQ(vornik::home::folder(), account);
}

}  // namespace
