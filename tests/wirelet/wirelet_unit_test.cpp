// Offline behaviour of the client: settings, thread binding, address, frames, debug lines.
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "decode.hpp"
#include "test_support.hpp"

namespace {

using namespace vornik::wirelet;
using wirelet_test::run;
namespace asio = boost::asio;

std::shared_ptr<WireletConfig> make_config(std::string base = "ws://h/agent") {
  return std::make_shared<WireletConfig>(std::move(base), "u1", "tok");
}

// Checks the defaults: every optional field is unset and the timeouts and retry counts hold their
// stated values. It also checks that the client works on the caller's config object rather than a
// copy of it.
TEST(WireletConfig, DefaultsAndSharedWithClient) {
  auto cfg = make_config();
  EXPECT_FALSE(cfg->thread_id);
  EXPECT_FALSE(cfg->explicit_thread_id);
  EXPECT_FALSE(cfg->user_language);
  EXPECT_FALSE(cfg->debug);
  EXPECT_EQ(cfg->connect_timeout_seconds, 30.0);
  EXPECT_EQ(cfg->reconnect_attempts, 3);
  EXPECT_EQ(cfg->reconnect_backoff_seconds, 1.5);
  // Two configs built from the same arguments compare equal, so config equality goes by value.
  EXPECT_EQ(*cfg, *make_config());

  asio::io_context io;
  AgentWsV3Client client(io.get_executor(), cfg);
  // config() hands back the very object passed in, which the test checks by comparing addresses.
  EXPECT_EQ(&client.config(), cfg.get());
  client.set_thread_id("t5");
  EXPECT_EQ(cfg->thread_id, "t5");  // written into the caller's own record
  // Compile-time check: a SessionBindingUpdate cannot be assigned over once it has been made.
  static_assert(!std::is_copy_assignable_v<SessionBindingUpdate>, "binding records are immutable");
}

// One row of the address table. An unset optional and an empty string both leave the thread or
// language out of the address, as rows 4 and 5 show.
struct UrlCase {
  std::string base;
  std::optional<std::string> user_id;
  std::string token;
  std::optional<std::string> thread;
  std::optional<std::string> language;
  std::string expected;
};

// The table shows these rules. Trailing slashes are trimmed. A base whose last segment is exactly
// lowercase "v3" or "v4" carries the user id as a trailing user_id query pair; "V3" and "v3x" get
// it as a path segment instead. Query order is userToken, thread_id, User_language, user_id. Query
// values are form-encoded (space becomes "+", "/" becomes %2F, "~" is kept). The path segment is
// fully percent-encoded, so a space becomes %20 and "~" becomes %7E.
TEST(BuildWsUrl, AddressTable) {
  const std::vector<UrlCase> cases = {
      {"ws://h/v3/", "u1", "tok", {}, {}, "ws://h/v3?userToken=tok&user_id=u1"},
      {"ws://h/v4", "u1", "tok", "t1", "en US", "ws://h/v4?userToken=tok&thread_id=t1&User_language=en+US&user_id=u1"},
      {"ws://h/V3", "u1", "tok", {}, {}, "ws://h/V3/u1?userToken=tok"},
      {"ws://h/v3x", "u1", "tok", {}, "", "ws://h/v3x/u1?userToken=tok"},
      {"wss://h/agent///", "u1", "tok", "", {}, "wss://h/agent/u1?userToken=tok"},
      {"ws://h/a", "u1", "a/b+c d~\xC3\xA9", {}, {}, "ws://h/a/u1?userToken=a%2Fb%2Bc+d~%C3%A9"},
      // The user id is one path segment, whatever it holds.
      {"ws://h/a", "a/b?c d~#", "t", {}, {}, "ws://h/a/a%2Fb%3Fc%20d%7E%23?userToken=t"},
      {"ws://h/v3", "a b/c", "t", {}, {}, "ws://h/v3?userToken=t&user_id=a+b%2Fc"},
      // No user id (the token names the user): neither a pair nor a path segment.
      {"ws://h/v3/", std::nullopt, "t", "t1", {}, "ws://h/v3?userToken=t&thread_id=t1"},
      {"ws://h/agent/", std::nullopt, "t", {}, {}, "ws://h/agent?userToken=t"},
  };
  // One io_context serves every row, since build_ws_url needs no running loop.
  asio::io_context io;
  for (const auto& c : cases) {
    auto cfg = std::make_shared<WireletConfig>(c.base, c.user_id, c.token);
    cfg->thread_id = c.thread;
    cfg->user_language = c.language;
    AgentWsV3Client client(io.get_executor(), cfg);
    // The base is streamed on failure so that a failing row can be told apart from the others.
    EXPECT_EQ(client.build_ws_url(), c.expected) << c.base;
  }
}

// A thread id in the config is both the current and the requested id. Without one, thread_id()
// gives "" and requested_thread_id() is unset. set_thread_id("") leaves the config's thread_id
// unset rather than storing an empty string.
TEST(ThreadBinding, InitialState) {
  asio::io_context io;
  auto bound = make_config();
  bound->thread_id = "t1";
  AgentWsV3Client a(io.get_executor(), bound);
  EXPECT_EQ(a.thread_id(), "t1");
  EXPECT_EQ(a.requested_thread_id(), "t1");

  AgentWsV3Client b(io.get_executor(), make_config());
  EXPECT_EQ(b.thread_id(), "");
  EXPECT_FALSE(b.requested_thread_id());
  b.set_thread_id("");
  EXPECT_FALSE(b.config().thread_id);
}

// bound is the active id expected after apply_metadata, where absent means apply_metadata returns
// nothing. is_new is expected only when the payload's is_new is a JSON boolean.
struct MetadataCase {
  Json payload;
  std::optional<std::string> bound;  // absent: no binding
  std::optional<bool> is_new;
};

// A missing, null, false, zero, array or all-white-space thread_id gives no binding. The number 42
// is bound as the text "42". Ids are trimmed of Unicode white space as well as ASCII spaces.
// is_new is taken only from true or false; "true", 1 and null leave it unset.
TEST(ThreadBinding, ApplyMetadataTable) {
  const std::vector<MetadataCase> cases = {
      {{{"type", "metadata"}}, {}, {}},
      {{{"thread_id", "   "}}, {}, {}},
      {{{"thread_id", nullptr}}, {}, {}},
      {{{"thread_id", 0}}, {}, {}},
      {{{"thread_id", false}}, {}, {}},
      {{{"thread_id", Json::array()}}, {}, {}},
      {{{"thread_id", " t2 "}, {"is_new", true}}, "t2", true},
      {{{"thread_id", "t2"}, {"is_new", false}}, "t2", false},
      {{{"thread_id", "t2"}, {"is_new", "true"}}, "t2", {}},
      {{{"thread_id", "t2"}, {"is_new", 1}}, "t2", {}},
      {{{"thread_id", "t2"}, {"is_new", nullptr}}, "t2", {}},
      {{{"thread_id", 42}}, "42", {}},
      // Unicode white space goes too, as when the saved sessions trim the same id.
      {{{"thread_id", "\u3000t2\u00a0\u2009"}}, "t2", {}},
      {{{"thread_id", "\u00a0\u2028"}}, {}, {}},
  };
  // Each row gets a new client, so no binding carries over from one row to the next.
  asio::io_context io;
  for (const auto& c : cases) {
    AgentWsV3Client client(io.get_executor(), make_config());
    auto update = client.apply_metadata(c.payload);
    ASSERT_EQ(update.has_value(), c.bound.has_value()) << c.payload.dump();
    if (!update) {
      // A refused payload writes nothing into the config, not even an empty id.
      EXPECT_FALSE(client.config().thread_id) << c.payload.dump();
      continue;
    }
    EXPECT_EQ(update->active_thread_id, *c.bound);
    EXPECT_EQ(update->is_new, c.is_new) << c.payload.dump();
    EXPECT_EQ(client.thread_id(), *c.bound);
    // No row can report an override, because make_config sets no requested thread and
    // explicit_thread_id is false.
    EXPECT_FALSE(update->server_overrode_requested_thread);
  }
  AgentWsV3Client client(io.get_executor(), make_config());
  // A payload that is not an object throws invalid_argument instead of yielding no binding.
  EXPECT_THROW(client.apply_metadata(Json::array()), std::invalid_argument);
}

// An override is reported only when explicit_thread_id is set, a requested id exists, and the
// server's id differs from it.
TEST(ThreadBinding, OverrideIsJudgedAgainstTheRequestedId) {
  asio::io_context io;
  auto cfg = make_config();
  cfg->thread_id = "t1";
  cfg->explicit_thread_id = true;
  AgentWsV3Client client(io.get_executor(), cfg);
  EXPECT_FALSE(client.apply_metadata({{"thread_id", "t1"}})->server_overrode_requested_thread);
  auto moved = client.apply_metadata({{"thread_id", "t2"}});
  EXPECT_TRUE(moved->server_overrode_requested_thread);
  EXPECT_EQ(moved->requested_thread_id, "t1");
  EXPECT_EQ(client.requested_thread_id(), "t1");
  // The requested id stays "t1" after the active id moves to "t2", so a repeated "t2" still counts
  // as overriding the request.
  EXPECT_TRUE(client.apply_metadata({{"thread_id", "t2"}})->server_overrode_requested_thread);

  // explicit_thread_id is read from the shared config on each call, so clearing it after
  // construction takes effect at once.
  cfg->explicit_thread_id = false;
  EXPECT_FALSE(client.apply_metadata({{"thread_id", "t3"}})->server_overrode_requested_thread);

  // The explicit flag is set but there is no requested id, so there is nothing to override.
  auto unrequested = make_config();
  unrequested->explicit_thread_id = true;
  AgentWsV3Client fresh(io.get_executor(), unrequested);
  EXPECT_FALSE(fresh.apply_metadata({{"thread_id", "t3"}})->server_overrode_requested_thread);
}

// The timeout is given in seconds, and the timeout message repeats it as written ("0.05s"). A
// binding made by another coroutine wakes a pending wait.
TEST(ThreadBinding, WaitForThreadId) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), make_config());
    try {
      co_await client.wait_for_thread_id(0.05);
      ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Timed out waiting for thread_id from websocket metadata (0.05s)");
    }
    // This coroutine runs on the same loop. Its 10 ms sleep makes the binding land after the wait
    // below has started.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await vornik::async::sleep_for(std::chrono::milliseconds(10));
      client.apply_metadata({{"thread_id", "t7"}});
    }, asio::detached);
    EXPECT_EQ(co_await client.wait_for_thread_id(), "t7");
    // Once an id is bound, even a zero timeout returns it without waiting.
    EXPECT_EQ(co_await client.wait_for_thread_id(0), "t7");
  });
}

// A reconnect to an empty thread records that choice before the connect fails. A later wait then
// fails with its own message rather than the timeout message.
TEST(ThreadBinding, ReconnectToEmptyThreadLeavesNoId) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    // The attempt is expected to be refused because nothing listens on port 1; one attempt keeps
    // the test short.
    auto cfg = make_config("ws://127.0.0.1:1/agent");  // nothing listens on port 1
    cfg->reconnect_attempts = 1;
    AgentWsV3Client client(io.get_executor(), cfg);
    try {
      co_await client.reconnect(true, "");
      ADD_FAILURE() << "connected to port 1";
    } catch (const WireletError& e) {
      // Because the token is "tok", any occurrence of those three letters in the error text fails
      // this check.
      EXPECT_EQ(std::string(e.what()).find("tok"), std::string::npos) << e.what();
    }
    // After the failure the thread id is an empty string rather than unset, and it is marked
    // explicit.
    EXPECT_EQ(cfg->thread_id, "");
    EXPECT_TRUE(cfg->explicit_thread_id);
    EXPECT_EQ(client.requested_thread_id(), "");
    try {
      co_await client.wait_for_thread_id(5);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "thread_id is still unavailable");
    }
  });
}

TEST(DumpFrame, ByteExactText) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {{{"type", "query"}, {"a", {1, 2, nullptr, true}}, {"b", {{"z", 1}, {"y", false}}}},
       R"({"type": "query", "a": [1, 2, null, true], "b": {"z": 1, "y": false}})"},
      {{{"q", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"}}, "{\"q\": \"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\"}"},
      {{{"q", "a\"b\\c\n\r\t\b\f\x01\x1f\x7f/"}}, R"({"q": "a\"b\\c\n\r\t\b\f\u0001\u001f)" "\x7f" R"(/"})"},
      {{{"n", -7}, {"u", 18446744073709551615ull}}, R"({"n": -7, "u": 18446744073709551615})"},
      {{{"f", 1.5}, {"g", 2.0}, {"h", 1e-7}}, R"({"f": 1.5, "g": 2.0, "h": 1e-07})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(dump_frame(value), text);
  // A lone 0xFF byte is not valid UTF-8; it is refused, as is a binary value.
  EXPECT_THROW(dump_frame(Json{{"bad", "\xFF"}}), std::invalid_argument);
  EXPECT_THROW(dump_frame(Json::binary({1, 2})), std::invalid_argument);
}

// Each level of nesting adds one "[" and one "]". 200000 wraps around the innermost array give
// 200001 arrays, so the text is 2 × 200001 = 400002 characters long.
TEST(DumpFrame, DeepValuesNeedNoRecursion) {
  // Deeper than any stack would take one call per level.
  Json deep = Json::array();
  // Moving the previous nest into the new array avoids copying the whole nest on each pass.
  for (int i = 0; i < 200000; ++i) deep = Json::array({std::move(deep)});
  const std::string text = dump_frame(deep);
  EXPECT_EQ(text.size(), 2u * 200001);
  EXPECT_EQ(text.substr(0, 3), "[[[");

  asio::io_context io;
  AgentWsV3Client client(io.get_executor(), make_config());
  Json metadata = Json::object();
  metadata["thread_id"] = std::move(deep);
  // A non-string thread_id is bound as its dumped text. Equal lengths show this conversion also
  // copes with the full depth.
  auto update = client.apply_metadata(metadata);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->active_thread_id.size(), text.size());
}

// Expectations: shortest round-trip digits, with ".0" on whole values. Fixed notation applies from
// 0.0001 up to 1e15, and exponent form outside that range with a sign and at least two digits. The
// sign of -0.0 is kept, and NaN and -Infinity are spelled out.
TEST(DumpFrame, FloatsLikePython) {
  const std::vector<std::pair<double, std::string>> cases = {
      {10.0, "10.0"}, {2.5, "2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {0.0001, "0.0001"},
      {1e-05, "1e-05"}, {123456789012345.0, "123456789012345.0"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"}, {1.5e300, "1.5e+300"}, {-2.25e-10, "-2.25e-10"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-INFINITY, "-Infinity"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(python_float_repr(value), text) << text;
}

TEST(DebugText, MaskTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type": "query", "config": {"user_token": "s1", "x": [1, {"userToken": {"a": "}"}}]}})",
       R"({"type": "query", "config": {"user_token": "***", "x": [1, {"userToken": "***"}]}})"},
      {R"({"user_token":123,"b":"user_token"})", R"({"user_token":"***","b":"user_token"})"},
      {R"(["user_token", {"user\u005ftoken" : null}])", R"(["user_token", {"user\u005ftoken" : "***"}])"},
      {"not json user_token: s1", "not json user_token: s1"},
      {"", ""},
      // A configured token, as text or token object, and a token object's own tokens in
      // either spelling, wherever they sit.
      {R"({"config": {"defaultToken": "t-1", "x": 1}})", R"({"config": {"defaultToken": "***", "x": 1}})"},
      {R"({"c": [{"defaultToken": {"accessToken": "a", "expiresIn": 60}}]})", R"({"c": [{"defaultToken": "***"}]})"},
      {R"({"t": {"accessToken": "a", "refreshToken": "r", "idToken": "i", "expiresIn": 60}})",
       R"({"t": {"accessToken": "***", "refreshToken": "***", "idToken": "***", "expiresIn": 60}})"},
      {R"({"access_token": "a", "refresh_token": ["r"], "id_token": null, "token_type": "Bearer"})",
       R"({"access_token": "***", "refresh_token": "***", "id_token": "***", "token_type": "Bearer"})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_tokens(in), out);
  // Produces a Python bytes literal: named escapes for tab, newline and carriage return, escaped
  // quote and backslash, and \xNN for other controls and non-ASCII bytes.
  EXPECT_EQ(bytes_repr(std::string("a\xff\t\n\r'\\\x01 ")), R"(b'a\xff\t\n\r\'\\\x01 ')");
}

// The encoding is told from a BOM or from the pattern of zero bytes. The rows cover UTF-16LE
// without a BOM, UTF-16BE with one, and UTF-32 in both byte orders without one; a UTF-8 BOM is
// dropped.
TEST(FrameDecoding, BinaryEncodingsAndRecords) {
  auto utf16le = std::string("{\0}\0", 4);
  auto utf16be_bom = std::string("\xFE\xFF\0{\0}", 6);
  auto utf32le = std::string("{\0\0\0}\0\0\0", 8);
  auto utf32be = std::string("\0\0\0{\0\0\0}", 8);
  for (const auto& bytes : {utf16le, utf16be_bom, utf32le, utf32be, std::string("\xEF\xBB\xBF{}")})
    EXPECT_EQ(detail::decode_binary_text(bytes), "{}");
  // Read little-endian, 3D D8 00 DE is the pair D83D DE00, which is joined into U+1F600 as four
  // UTF-8 bytes.
  EXPECT_EQ(detail::decode_binary_text(std::string("{\0\x3D\xD8\x00\xDE}\0", 8)), "{\xF0\x9F\x98\x80}");  // surrogate pair
  EXPECT_THROW(detail::decode_binary_text("\xFF"), std::runtime_error);
  // Read little-endian, these bytes hold a low surrogate (DC00) with no high surrogate before it.
  EXPECT_THROW(detail::decode_binary_text(std::string("{\0\0\xDC", 4)), std::runtime_error);

  // Member order is kept. Non-JSON text becomes a "_raw" record holding the text, and a text
  // frame's UTF-8 BOM is not stripped. With the binary flag set, "raw" holds bytes. Valid JSON
  // that is not an object throws instead of becoming "_raw".
  EXPECT_EQ(detail::parse_frame(R"({"b": 1, "a": 2})", false).dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(detail::parse_frame("nope", false), (Json{{"type", "_raw"}, {"raw", "nope"}}));
  EXPECT_EQ(detail::parse_frame("\xEF\xBB\xBF{}", false)["type"], "_raw");
  auto raw_bytes = detail::parse_frame("plain", true);
  EXPECT_EQ(raw_bytes["type"], "_raw");
  EXPECT_TRUE(raw_bytes["raw"].is_binary());
  EXPECT_THROW(detail::parse_frame("[1, 2]", false), std::runtime_error);
  EXPECT_THROW(detail::parse_frame("3", false), std::runtime_error);
}

// The string reader copies plain runs many bytes at a time: an escape, a quote or a raw
// control character lands on every offset around the block edges, and the result must be
// what the general reader makes of the same text.
TEST(FrameDecoding, StringsAgreeWithTheGeneralReaderAtEveryOffset) {
  const std::vector<std::string> specials = {R"(\")", R"(\\)", R"(\n)", R"(\u00e9)", R"(\ud83d\ude00)",
                                             "\xC3\xA9", "\t", "\x01", R"(\x)", R"(\u12)",
                                             R"(\n\t\"\\\u00e9\ud83d\ude00\n)"};
  for (const std::string& special : specials) {
    // From 0 to 40 leading "a"s shift the special across every offset. before % 7 varies the
    // length of the tail after it.
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string text = R"({"type":"agent_message","content":")" + std::string(before, 'a') + special +
                               std::string(before % 7, 'b') + R"("})";
      // With exceptions off, bad input yields a discarded value; parse_frame must then give a
      // "_raw" record.
      const Json general = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      const Json fast = detail::parse_frame(text, false);
      if (general.is_discarded())
        EXPECT_EQ(fast["type"], "_raw") << text;
      else
        EXPECT_EQ(fast, general) << text;
    }
  }
}

// Member values of every kind the fast reader takes, repeated names among them (first place,
// last value), and texts it must leave to the general reader: both give the same record.
TEST(FrameDecoding, FlatObjectsAgreeWithTheGeneralReader) {
  // Rows replace a repeated name's value with text, numbers or null, each of which keeps the first
  // position. Some hold a float or array, which the heading comment says go to the general reader.
  // An unterminated string and a missing value must both end up "_raw".
  const std::vector<std::string> texts = {
      R"({"type":"t","s":"x","t":true,"f":false,"n":null,"i":-3,"u":18446744073709551})",
      R"({"a":"first","b":1,"a":"last"})",
      R"({"a":1,"a":"text"})",
      R"({"a":"text","a":null})",
      R"({"a":"text","a":2.5})",
      R"({"a":"x","a":"unterminated})",
      R"({"a":"x","a":})",
      R"({ "a" : "spaced" , "b" : [1] })",
      R"({})",
  };
  for (const std::string& text : texts) {
    const Json general = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const Json fast = detail::parse_frame(text, false);
    if (general.is_discarded()) {
      EXPECT_EQ(fast["type"], "_raw") << text;
    } else {
      EXPECT_EQ(fast, general) << text;
      // Comparing the dumps also pins member order, not only content.
      EXPECT_EQ(fast.dump(), general.dump()) << text;  // member order too
    }
  }
}

// Objects past the size where names are looked up one by one: repeated names, early and late,
// at the top and nested, read by either reader, still keep their first place and last value.
TEST(FrameDecoding, LargeObjectsMergeRepeatedNamesLikeTheGeneralReader) {
  // Builds members k0 to k(n-1) with value i, then repeats k7 with the given value, repeats k0 as
  // "last", and adds k39 as null. With 40 members, k39 is a repeat. With 17, k39 is new and goes
  // at the end.
  auto object = [](int members, const std::string& value_of_k7) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"k7\":" + value_of_k7 + ",\"k0\":\"last\",\"k39\":null}";
  };
  const std::vector<std::string> texts = {
      object(40, "\"flat\""),                            // the fast reader
      object(40, "2.5"),                                   // the general reader
      object(40, R"({"a":1,"a":2})"),                     // nested, small
      R"({"type":"t","v":)" + object(40, "[1]") + "}",     // nested, large
      R"({"type":"t","v":[)" + object(17, "1") + "," + object(17, "2") + "]}",
  };
  for (const std::string& text : texts) {
    // The throwing parse is used here because every row is valid JSON.
    const Json general = Json::parse(text);
    const Json got = detail::parse_frame(text, false);
    EXPECT_EQ(got.dump(), general.dump()) << text;
  }
}

// Reading an object costs in step with its size: a frame of 300k members (or one nesting
// them) takes a fraction of a second, where looking each name up in the whole object took
// minutes. The bound is a hang guard, far above either reader's time.
TEST(FrameDecoding, ManyMembersAreReadInStepWithTheirNumber) {
  // 300000 members plus "type" give the 300001 counted below. The second text puts the same
  // members under "v".
  std::string members;
  for (int i = 0; i < 300000; ++i) members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  members += "\"type\":\"big\"";
  for (const std::string& text : {"{" + members + "}", R"({"type":"big","v":{)" + members + "}}"}) {
    const auto started = std::chrono::steady_clock::now();
    const Json got = detail::parse_frame(text, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // In the nested text the members sit under "v".
    const Json& object = got.contains("v") ? got["v"] : got;
    EXPECT_EQ(object.size(), 300001u);
    EXPECT_EQ(object["m299999"], 299999);
  }
}

// A string that starts with an escape is given room as far as its own closing quote, not for
// the rest of the frame: many such strings in one frame stay in step with the frame's size.
TEST(FrameDecoding, StringsWithEscapesTakeRoomForThemselvesOnly) {
  // 2001 members, each but "type" a string that starts with an escape. The frame is tens of
  // kilobytes. If every string reserved room up to the frame's end, the total would run to tens of
  // megabytes, far past the 2 × frame-length bound.
  std::string text = R"({"type":"agent_message")";
  for (int i = 0; i < 2000; ++i) text += ",\"s" + std::to_string(i) + R"(":"\nline")";
  text += "}";
  const Json got = detail::parse_frame(text, false);
  ASSERT_EQ(got.size(), 2001u);
  std::size_t room = 0;
  for (const auto& [name, value] : got.items())
    if (name != "type") {
      EXPECT_EQ(value, "\nline");
      room += value.get_ref<const std::string&>().capacity();
    }
  EXPECT_LT(room, 2 * text.size());
}

// A record filled again after it was handled keeps nothing of what it held before: the
// result is the same as for a new record, whichever reader ends up taking the frame.
TEST(FrameDecoding, AReusedRecordGivesTheSameResultAsANewOne) {
  // The rows cover escapes, raw UTF-8, a missing, extra, non-string, nested or repeated content
  // member, an empty object, and non-JSON text.
  const std::vector<std::string> texts = {
      R"({"type":"agent_message","content":"line\nbreak \"quoted\" \u00e9\ud83d\ude00"})",
      "{\"type\":\"agent_message\",\"content\":\"gr\xC3\xBC\xC3\x9F\"}",
      R"({"type":"agent_message"})",
      R"({"type":"agent_message","content":"x","extra":1,"more":null})",
      R"({"type":"agent_message","content":42})",
      R"({"type":"agent_message","content":{"nested":true}})",
      R"({"content":"only","content":"last"})",
      R"({})",
      R"(not json)",
  };
  for (const std::string& text : texts) {
    const Json fresh = detail::parse_frame(text, false);
    // The content is longer than small-string storage, and "x" has no counterpart in most rows.
    // Any leftover would show in the dump.
    Json stale = {{"type", "old"}, {"content", "a stale text longer than the small-string room"}, {"x", 1}};
    const Json reused = detail::parse_frame(text, false, std::move(stale));
    EXPECT_EQ(reused.dump(), fresh.dump()) << text;
  }
}

// With no connection, each send throws the same message and writes nothing to the debug sink, even
// with debug on.
TEST(Sending, RequiresConnectionAndValidArguments) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    auto cfg = make_config();
    cfg->debug = true;
    AgentWsV3Client client(io.get_executor(), cfg);
    std::string debug;
    client.set_debug_sink([&debug](std::string_view text) { debug.append(text).append("\n"); });
    // One send per pass, so each failure is caught and checked on its own.
    for (int which = 0; which < 4; ++which) {
      try {
        if (which == 0) co_await client.send_query("q");
        if (which == 1) co_await client.send_interrupt();
        if (which == 2) co_await client.send_answer("m", Json::object());
        if (which == 3) co_await client.send_terminate();
        ADD_FAILURE() << "sent without a connection";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WebSocket is not connected");
      }
    }
    EXPECT_EQ(debug, "");
    bool rejected = false;
    try {
      // Although there is no connection, this throws invalid_argument, so the arguments are
      // checked before the connection is.
      co_await client.send_query("q", Json::object());
    } catch (const std::invalid_argument&) {
      rejected = true;
    }
    EXPECT_TRUE(rejected);
    rejected = false;
    try {
      co_await client.send_answer("m", Json::array());
    } catch (const std::invalid_argument&) {
      rejected = true;
    }
    EXPECT_TRUE(rejected);
    co_await client.close();  // before any connect: only marks the client closed
  });
}

// The session block uses Python-style None and False for unset values and flags, and session_id
// shows the thread id. SEND lines mask the token. A RECV flagged as binary is shown as a bytes
// literal.
TEST(DebugText, SessionBlock) {
  asio::io_context io;
  auto cfg = make_config();
  cfg->debug = true;
  cfg->user_language = "en";
  AgentWsV3Client client(io.get_executor(), cfg);
  std::string out;
  client.set_debug_sink([&out](std::string_view text) { out.append(text).append("\n"); });
  client.debug_print_session_block();
  client.debug_print_raw("SEND", R"({"userToken": "tok"})");
  client.debug_print_raw("RECV", "\xff", true);
  EXPECT_EQ(out,
            "[DEBUG][SESSION]\n  endpoint: ws://h/agent\n  user_id: u1\n  session_id: None\n  language: en\n"
            "  explicit_thread_id: False\n[DEBUG][SEND] {\"userToken\": \"***\"}\n[DEBUG][RECV] b'\\xff'\n");
}

// Each debug call hands the sink exactly one string; the session block is a single multi-line
// string. Nothing reaches stdout directly.
TEST(DebugText, LinesGoToTheSinkWithControlsShown) {
  asio::io_context io;
  auto cfg = make_config();
  cfg->debug = true;
  cfg->thread_id = "t\x1b[2J";
  AgentWsV3Client client(io.get_executor(), cfg);
  std::vector<std::string> lines;
  client.set_debug_sink([&lines](std::string_view text) { lines.emplace_back(text); });
  testing::internal::CaptureStdout();
  // Title, clear-screen, colour and clipboard sequences, a C1 CSI, a tab and a line break.
  client.debug_print_raw("RECV", "\x1b]0;t\x07\x1b[2J\x1b[31m\x1b]52;c;eA==\x07\xc2\x9b" "1m\t\n\x7f\xc3\xa9");
  client.debug_print_raw("RECV", "{\"m\": \"\x1b[31m\"}");
  client.debug_print_session_block();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing bypasses the sink
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"([DEBUG][RECV] \x1b]0;t\x07\x1b[2J\x1b[31m\x1b]52;c;eA==\x07\u009b1m\t\n\x7f)" "\xc3\xa9");
  EXPECT_EQ(lines[1], R"([DEBUG][RECV] {"m": "\x1b[31m"})");
  EXPECT_EQ(lines[2], "[DEBUG][SESSION]\n  endpoint: ws://h/agent\n  user_id: u1\n  session_id: t\\x1b[2J\n"
                      "  language: None\n  explicit_thread_id: False");
  // With no sink set, debug text goes nowhere: not to stdout, not to stderr, and not to the old
  // sink.
  client.set_debug_sink(nullptr);  // the library prints nothing itself
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  client.debug_print_raw("SEND", "{}");
  client.debug_print_session_block();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines.size(), 3u);
}

TEST(DebugText, ShortTokensAreNotReplacedInsideWords) {
  asio::io_context io;
  auto cfg = make_config();  // token "tok"
  cfg->debug = true;
  AgentWsV3Client client(io.get_executor(), cfg);
  std::vector<std::string> lines;
  client.set_debug_sink([&lines](std::string_view text) { lines.emplace_back(text); });
  // The short token stays inside "stock" and in the prose mention of user_token. Only the value
  // under the user_token key is masked.
  client.debug_print_raw("RECV", R"({"note": "user_token and stock", "user_token": "tok"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"([DEBUG][RECV] {"note": "user_token and stock", "user_token": "***"})");
}

TEST(DebugText, TokenNeverShownEvenInMalformedFrames) {
  asio::io_context io;
  auto cfg = make_config();
  cfg->debug = true;
  // The token is changed on the shared config before the client is built.
  cfg->user_token = "tok-SECRET-1";
  AgentWsV3Client client(io.get_executor(), cfg);
  std::string out;
  client.set_debug_sink([&out](std::string_view text) { out.append(text).append("\n"); });
  // A trailing control byte makes this frame invalid JSON, so key-based masking cannot apply, yet
  // the token must still be hidden.
  client.debug_print_raw("RECV", "{\"user_token\": \"tok-SECRET-1\"\x01");
  // Two copies of the token run together become two maskings in a row, "***" + "***".
  client.debug_print_raw("RECV", R"({"type": "error", "message": "bad token tok-SECRET-1tok-SECRET-1"})");
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_NE(out.find("bad token ******"), std::string::npos) << out;
}

}  // namespace
