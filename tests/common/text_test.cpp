#include <common/ascii.hpp>
#include <common/home.hpp>
#include <common/json_depth.hpp>
#include <common/json_text.hpp>
#include <common/json_truth.hpp>
#include <common/secret_mask.hpp>
#include <common/text.hpp>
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

TEST(Text, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000t2\u00a0\u2009", "t2"},
      {"\u00a0\u2028", ""},
      {"\x1c a b \x1f", "a b"},              // the information separators count as white space
      {"\u200bx\u200b", "\u200bx\u200b"},    // a zero-width space is no white space
      {"\xff \xff", "\xff \xff"},            // bytes that are not UTF-8 stay, with what lies between
      {" \xc2", "\xc2"},                     // a cut sequence is no white space
      {"\xc0\xa0x", "\xc0\xa0x"},            // nor an overlong form of a blank
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vornik::text::trim(in), out) << in;
}

TEST(Text, CutsOnlyBetweenCharacters) {
  using vornik::text::bounded;
  using vornik::text::utf8_prefix;
  EXPECT_EQ(utf8_prefix(std::string(2500, 'x'), 2000), std::string(2000, 'x'));
  EXPECT_EQ(utf8_prefix("short", 2000), "short");
  // "é" is two bytes: a cut inside it drops the whole character.
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(utf8_prefix("\xf0\x9f\x98\x80", 3), "");
  EXPECT_EQ(bounded("ab\xc3\xa9", 3), "ab\u2026");
  EXPECT_EQ(bounded("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(bounded("abc", 0), "\u2026");
}

TEST(Text, GivenMeansPresentAndNotEmpty) {
  EXPECT_FALSE(vornik::text::given(std::nullopt));
  EXPECT_FALSE(vornik::text::given(std::string()));
  EXPECT_TRUE(vornik::text::given(std::string(" ")));
}

TEST(SecretMask, EveryFormOfTheSecretIsMasked) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::string secret = "abc+def/ghi=";
  const Case cases[] = {
      {"raw", "token abc+def/ghi= end", "token *** end"},
      {"percent-encoded", "closed: /ws?userToken=abc%2Bdef%2Fghi%3D&x=1", "closed: /ws?userToken=***&x=1"},
      {"percent-encoded, lower case", "t=abc%2bdef%2fghi%3d", "t=***"},
      {"every byte percent-encoded", "%61%62%63%2B%64%65%66%2F%67%68%69%3D", "***"},
      {"JSON with an escaped slash", R"({"echo":"abc+def\/ghi="})", R"({"echo":"***"})"},
      {"JSON \\u escapes", R"({"echo":"abc\u002bdef\u002Fghi\u003d"})", R"({"echo":"***"})"},
      {"twice, mixed forms", "abc+def/ghi= abc%2Bdef\\/ghi%3d", "*** ***"},
      {"a near miss", "abc+def/ghi abc%2Bdef%2Fghi%3", "abc+def/ghi abc%2Bdef%2Fghi%3"},
      {"a broken escape", "abc+def\\qghi=", "abc+def\\qghi="},
  };
  for (const Case& c : cases) EXPECT_EQ(vornik::text::mask_secret(c.text, secret), c.shown) << c.what;

  const std::pair<std::string, std::string> other_secrets[] = {
      {"with space 12", "with+space+12"},                 // form encoding
      {"tab\tand\"quote", R"(tab\tand\"quote)"},          // JSON short escapes
      {"tab\tand\"quote", R"(tab\\tand\\\"quote)"},    // escaped once more, as JSON quoting JSON
      {"emoji-\xf0\x9f\x98\x80-key", R"(emoji-\ud83d\ude00-key)"},  // a surrogate pair
      {"emoji-\xf0\x9f\x98\x80-key", "emoji-%F0%9F%98%80-key"},
      {"100%%pure", "100%25%25pure"},                    // "%" that stands for itself
      {"100%%pure", "100%%pure"},
      {"back\\slash", R"(back\\slash)"},
  };
  for (const auto& [s, form] : other_secrets)
    EXPECT_EQ(vornik::text::mask_secret("<" + form + ">", s), "<***>") << form;
}

TEST(SecretMask, ShortSecretsAreLeftAloneUnlessAsked) {
  using vornik::text::mask_secret;
  using vornik::text::mask_secrets;
  // Below the minimum length a secret would garble ordinary words ("device" in an error text).
  EXPECT_EQ(mask_secret("the device code", "device"), "the device code");
  EXPECT_EQ(mask_secret("the 12345678 code", "12345678"), "the *** code");
  EXPECT_EQ(mask_secret("nothing here", ""), "nothing here");
  EXPECT_EQ(mask_secret("nothing here", "", 0), "nothing here");
  // A caller may mask secrets of any length.
  EXPECT_EQ(mask_secret("token secret-1 and secret-1", "secret-1", 1), "token *** and ***");
  EXPECT_EQ(mask_secret("aaaa", "a", 1), "************");
  // The longer secret first, so that one holding the other goes whole.
  EXPECT_EQ(mask_secrets("x refresh-abcdefgh-tail y", {"abcdefgh", "refresh-abcdefgh-tail"}), "x *** y");
  EXPECT_EQ(mask_secrets("x abcdefgh y", {"", "abcdefgh", "short"}), "x *** y");
}

// A text that arrives in pieces (a streamed answer) is masked as if it came whole, wherever
// the pieces are cut: mask_prefix() holds back a tail that could begin a secret, and only that.
TEST(SecretMask, APieceCutAnywhereIsMaskedAsTheWholeText) {
  const std::string secret = "abc+def/gh\"i\xf0\x9f\x98\x80";
  const std::string forms[] = {
      secret,
      "abc%2Bdef%2Fgh%22i%F0%9F%98%80",
      R"(abc\u002bdef\/gh\"i\ud83d\ude00)",
      "abc+def/gh%22i\\ud83d\\ude00",  // a mix that is no form: "\\" is a backslash
  };
  // Alone, and among others that begin with other bytes (more kinds of start than are searched
  // for one by one).
  for (const auto& secrets : {std::vector<std::string>{secret},
                              std::vector<std::string>{"zz-other-1", secret, "yy-other-2", "xx-other-3"}}) {
    for (const std::string& form : forms) {
      const std::string text = "say " + form + " and " + form + " end";
      vornik::text::SecretMasker masker(secrets);
      const std::string whole = masker.mask(text);
      if (form != forms[3]) {
        EXPECT_EQ(whole, "say *** and *** end") << form;
      }
      for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); ++b) {
          // Also as a streamed piece is shown: without a copy when nothing in it changes.
          for (bool in_place : {false, true}) {
            std::string shown, held;
            for (std::string_view piece : {std::string_view(text).substr(0, a),
                                           std::string_view(text).substr(a, b - a), std::string_view(text).substr(b)}) {
              held.append(piece);
              bool untouched = false;
              const std::size_t taken = masker.mask_prefix(held, shown, in_place ? &untouched : nullptr);
              if (untouched) shown += held;
              held.erase(0, taken);
            }
            masker.mask(held, shown);  // the end of the text
            ASSERT_EQ(shown, whole) << form << " cut at " << a << " and " << b << (in_place ? ", in place" : "");
          }
        }
      }
    }
  }
}

TEST(SecretMask, OnlyATailThatCouldBeginASecretIsHeldBack) {
  struct Case {
    const char* piece;
    const char* shown;  // at once
    const char* held;   // until the next piece
  };
  const Case cases[] = {
      {"plain text", "plain text", ""},
      {"ends in bench-to", "ends in ", "bench-to"},
      {"ends in bench-tx", "ends in bench-tx", ""},
      {"percent %6", "percent ", "%6"},  // "%62" would be "b"
      {"percent %7", "percent %7", ""},  // no "%7?" is a "b"
      {"escape \\u00", "escape ", "\\u00"},  // "\u0062" would be "b"
      {"escape \\x", "escape \\x", ""},
      {"lone b", "lone ", "b"},
      {"bench-token whole", "*** whole", ""},
  };
  vornik::text::SecretMasker masker({"bench-token", "short"});
  for (const Case& c : cases) {
    std::string shown;
    const std::string_view piece = c.piece;
    EXPECT_EQ(piece.substr(masker.mask_prefix(piece, shown)), c.held) << c.piece;
    EXPECT_EQ(shown, c.shown) << c.piece;
  }
  // Without secrets, nothing is held back and nothing changes.
  vornik::text::SecretMasker none({"", "1234567"});
  EXPECT_TRUE(none.empty());
  std::string shown;
  EXPECT_EQ(none.mask_prefix("ends in 1234567", shown), 15u);
  EXPECT_EQ(shown, "ends in 1234567");
}

TEST(SecretMask, CostStaysInStepWithTheText) {
  // "%" and "\" may each stand for themselves or begin an escape; a secret made of them must
  // not make the search branch without end.
  const std::string secret(64, '%');
  const std::string text = std::string(200000, '%') + "x";
  const std::string shown = vornik::text::mask_secret(text, secret);
  EXPECT_EQ(shown.substr(shown.size() - 4), "***x");
  EXPECT_EQ(vornik::text::mask_secret(std::string(100000, '\\'), std::string(40, '\\')).find('\\'),
            std::string::npos);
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

TEST(JsonText, StringsAsTheyAreOtherValuesAsCompactJson) {
  using vornik::json_text::Words;
  struct Case {
    Json value;
    std::string json, python, or_empty;
  };
  const Case cases[] = {
      {Json("x y"), "x y", "x y", "x y"},
      {Json(""), "", "", ""},
      {Json(7), "7", "7", "7"},
      {Json(0), "0", "0", ""},
      {Json(-1.5), "-1.5", "-1.5", "-1.5"},
      {Json(), "null", "None", ""},
      {Json(true), "true", "True", "True"},
      {Json(false), "false", "False", ""},
      {Json::parse(R"({"a":[1,"b",true,null]})"), R"({"a":[1,"b",true,null]})", R"({"a":[1,"b",true,null]})",
       R"({"a":[1,"b",true,null]})"},
      {Json::array(), "[]", "[]", ""},
      {Json::array({std::string("\xff")}), "[\"\xEF\xBF\xBD\"]", "[\"\xEF\xBF\xBD\"]", "[\"\xEF\xBF\xBD\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vornik::json_text::text_form(c.value), c.json) << c.value.dump();
    EXPECT_EQ(vornik::json_text::text_form(c.value, Words::python), c.python) << c.value.dump();
    EXPECT_EQ(vornik::json_text::text_or_empty(c.value), c.or_empty) << c.value.dump();
  }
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
