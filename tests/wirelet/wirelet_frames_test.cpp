// The receive path against a byte-level peer (raw_peer.hpp): how frames are cut into TCP
// segments or TLS records must never change what reaches the queue, protocol faults end the
// connection as before, hostile frames stay harmless, and close is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "raw_peer.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace {

using namespace vornik::wirelet;
using testing::HasSubstr;
using wirelet_test::RawPeer;
using wirelet_test::run;
using wirelet_test::ws_close;
using wirelet_test::ws_frame;
using wirelet_test::ws_text;
namespace asio = boost::asio;

std::shared_ptr<WireletConfig> config_for(const std::string& base, const std::string& token = "tok-secret-12345") {
  auto cfg = std::make_shared<WireletConfig>(base, "u1", token);
  cfg->connect_timeout_seconds = 5;
  cfg->reconnect_attempts = 1;
  return cfg;
}

// Records until one of type `last` (or a connection error), taken in batches.
asio::awaitable<std::vector<Json>> records_until(AgentWsV3Client& client, const std::string& last) {
  std::vector<Json> got;
  for (;;) {
    auto batch = co_await vornik::async::with_timeout(client.incoming_queue().pop_all(), std::chrono::seconds(10));
    if (!batch) throw std::runtime_error("no record arrived");
    for (auto& record : *batch) {
      got.push_back(std::move(record));
      const auto type = got.back().value("type", "");
      if (type == last || type == "_connection_error") co_return got;
    }
  }
}

// Everything `peer` sends until the connection ends (or a record of type "never"), then close.
std::vector<Json> records_from(RawPeer& peer, const std::string& token = "tok-secret-12345") {
  std::vector<Json> got;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), config_for(peer.url(), token));
    co_await client.connect();
    got = co_await records_until(client, "never");
    co_await client.close();
  });
  return got;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A server certificate for "localhost" that the client trusts, for the wss:// peers.
class WithTestPki : public testing::Test {
 protected:
  void SetUp() override {
    if (!vornik::test_support::sh("openssl version")) GTEST_SKIP() << "the openssl command line tool is not installed";
    ASSERT_TRUE(pki.make()) << "openssl could not make the test certificates in " << pki.dir;
    trust_store.trust(pki.ca);
  }
  RawPeer::ServerCert server_cert() const { return RawPeer::ServerCert{pki.cert.string(), pki.key.string()}; }

  vornik::test_support::Pki pki;
  vornik::test_support::TrustStore trust_store;
};

// The same script over ws:// and over wss://, where every write of the peer is sealed in TLS
// records of its own: frames split across records, many frames in one record, a frame one
// byte per record and a frame spanning many records all read as over plain TCP.
class FramingOverEachTransport : public WithTestPki, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (tls()) WithTestPki::SetUp();
  }
  bool tls() const { return GetParam(); }
  std::optional<RawPeer::ServerCert> server_cert() const {
    if (!tls()) return std::nullopt;
    return WithTestPki::server_cert();
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, FramingOverEachTransport, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

TEST_P(FramingOverEachTransport, BurstsOddCutsAndControlFramesKeepOrder) {
  std::vector<RawPeer::Step> script;
  // In the same segment as the upgrade response.
  script.push_back({ws_text(R"({"type": "metadata", "thread_id": "t1"})") + ws_text(R"({"type": "a", "n": 0})")});
  // One burst: plain frames with a ping among them, a fragmented message with a ping between
  // its fragments, a binary frame, an empty text, a heartbeat and a frame the fast reader leaves
  // to the general one.
  std::string burst;
  for (int i = 1; i <= 300; ++i) {
    burst += ws_text(R"({"type": "a", "n": )" + std::to_string(i) + "}");
    if (i == 150) burst += ws_frame(9, "p1");
  }
  burst += ws_frame(1, R"({"type": "frag", )", false) + ws_frame(9, "p2") + ws_frame(0, R"("n": )", false) +
           ws_frame(0, "1}");
  burst += ws_frame(2, R"({"type": "bin"})") + ws_text("") + ws_text(R"({"type": "heartbeat"})");
  burst += ws_text(R"({"type": "deep", "v": {"a": [1, 2.5, "x\n\u00e9"]}, "n": -3, "u": 18446744073709551615})");
  script.push_back({burst, 20});
  // A frame that arrives one byte at a time, header included.
  for (char c : ws_text(R"({"type": "cut"})")) script.push_back({std::string(1, c), 1});
  // A frame larger than one socket read, with a small one right behind it.
  const std::string big(300 * 1024, 'x');
  script.push_back({ws_text(R"({"type": "big", "s": ")" + big + R"("})") + ws_text(R"({"type": "after"})"), 5});
  script.push_back({ws_text(R"({"type": "last"})")});
  RawPeer peer(script, true, RawPeer::After::answer_close, server_cert());

  std::vector<Json> got;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), config_for(peer.url()));
    co_await client.connect();
    got = co_await records_until(client, "last");
    co_await client.close();
  });
  std::vector<std::string> expected = {R"({"type":"metadata","thread_id":"t1"})"};
  for (int i = 0; i <= 300; ++i) expected.push_back(R"({"type":"a","n":)" + std::to_string(i) + "}");
  for (const char* text : {R"({"type":"frag","n":1})", R"({"type":"bin"})", R"({"type":"_raw","raw":""})",
                           R"({"type":"deep","v":{"a":[1,2.5,"x\né"]},"n":-3,"u":18446744073709551615})",
                           R"({"type":"cut"})"})
    expected.push_back(text);
  expected.push_back(R"({"type":"big","s":")" + big + R"("})");
  expected.push_back(R"({"type":"after"})");
  expected.push_back(R"({"type":"last"})");
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].dump(), expected[i]) << "record " << i;
  EXPECT_TRUE(got[0]["thread_id"].is_string());
  EXPECT_TRUE(got[1]["n"].is_number_unsigned());  // as the general reader gives it
  // Both pings answered, then the terminate message and the close.
  EXPECT_EQ(peer.received_opcodes(), (std::vector<unsigned>{10, 10, 1, 8}));
}

// After the server's close, or after a fault the client answers with a close of its own, the
// peer goes quiet with the connection open (over TLS it also stops reading, so the client's
// close_notify is never answered either): the closing handshake is bounded, and the connection
// ends with what closed it. The client sends no ping of its own meanwhile.
TEST_P(FramingOverEachTransport, ClosingHandshakeWithAQuietPeerIsBounded) {
  struct Case {
    std::string name;
    std::string frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"server close", ws_close(1000, "done"), "connection closed by server: 1000 done"},
      {"reserved opcode", std::string("\x83\x00", 2), "WebSocket receive failed"},
      {"text that is not UTF-8", std::string("\x81\x01\xff", 3), "WebSocket receive failed"},
  };
  const auto after = tls() ? RawPeer::After::stop_reading : RawPeer::After::read_quietly;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const auto& c : cases)
    peers.push_back(std::make_unique<RawPeer>(std::vector<RawPeer::Step>{{ws_text(R"({"type": "a"})") + c.frame}},
                                              true, after, server_cert()));
  // All at once, so the test waits out the bound once.
  asio::io_context io;
  std::vector<std::vector<Json>> got(cases.size());
  std::vector<std::exception_ptr> failures(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      AgentWsV3Client client(io.get_executor(), config_for(peers[i]->url()));
      co_await client.connect();
      got[i] = co_await records_until(client, "never");  // a hang guard of 10 s, well past the bound
      const bool closed = co_await vornik::async::with_timeout(client.close(), std::chrono::seconds(10));
      EXPECT_TRUE(closed);
    }, [&failures, i](std::exception_ptr e) { failures[i] = e; });
  }
  io.run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (failures[i]) {
      try {
        std::rethrow_exception(failures[i]);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      continue;
    }
    ASSERT_EQ(got[i].size(), 2u);
    EXPECT_EQ(got[i][0]["type"], "a");
    EXPECT_EQ(got[i][1]["type"], "_connection_error");
    EXPECT_THAT(got[i][1]["error_message"].get<std::string>(), HasSubstr(cases[i].error));
    // Only the close frame: no ping, and the terminate of close() found the connection gone.
    if (!tls()) {
      EXPECT_EQ(peers[i]->received_opcodes(), std::vector<unsigned>{8});
    }
  }
}

// What ends a connection reads the same over ws:// and wss://, whatever the peer does next:
// answer the client's close, drop the connection at once (over TLS after its close_notify), or
// drop it with a query of the client unread, so that the client's own close frame meets a
// reset. The steps that follow a close (the client's close frame, the end of TCP or TLS) fail
// on a peer that has gone; that failure must not take the place of the cause. Which step meets
// the gone peer first is a matter of timing, hence the repeated runs.
class ReportsOverBothTransports : public WithTestPki {
 protected:
  static constexpr int RUNS = 10;
  enum class Query { none, unread, still_sending };
  struct Ending {
    const char* name;
    RawPeer::After after;
    Query query;
  };
  static constexpr Ending ANSWERS = {"peer answers the close", RawPeer::After::answer_close, Query::none};
  static constexpr Ending DROPS = {"peer drops the connection", RawPeer::After::drop, Query::none};
  static constexpr Ending DROPS_UNREAD = {"peer drops the connection, a query unread", RawPeer::After::drop,
                                          Query::unread};
  // The client's answer to the close has to wait behind a send that the drop breaks off.
  static constexpr Ending DROPS_MID_SEND = {"peer drops the connection while a large query is being sent",
                                            RawPeer::After::drop, Query::still_sending};

  // The error record's text after the peer plays `bytes`, then ends as `ending` says.
  std::string report(const std::string& bytes, const Ending& ending, bool tls) {
    std::vector<RawPeer::Step> script = {{bytes}};
    // Time for the query to reach the peer before it plays its bytes and goes.
    if (ending.query != Query::none) script.insert(script.begin(), RawPeer::Step{"", 100});
    RawPeer peer(script, ending.query == Query::none, ending.after,
                 tls ? std::optional(server_cert()) : std::nullopt);
    std::vector<Json> got;
    run([&](asio::io_context& io) -> asio::awaitable<void> {
      AgentWsV3Client client(io.get_executor(), config_for(peer.url()));
      co_await client.connect();
      if (ending.query == Query::unread) co_await client.send_query("hello");
      if (ending.query == Query::still_sending) {
        // Far more than the socket buffers hold of a peer that reads nothing.
        asio::co_spawn(io, client.send_query(std::string(32 * 1024 * 1024, 'q')), asio::detached);
      }
      got = co_await records_until(client, "never");
      co_await client.close();
    });
    if (got.empty() || got.back()["type"] != "_connection_error") return "(no connection error)";
    return got.back()["error_message"].get<std::string>();
  }

  // Every run gives `expected`; the failures are listed by how the peer ended and the transport.
  void expect_everywhere(const std::string& bytes, const std::string& expected, std::vector<Ending> endings) {
    std::map<std::string, int> wrong;  // "ending, transport: report" -> runs
    for (const auto& ending : endings)
      for (int run = 0; run < RUNS; ++run)
        for (const bool tls : {false, true}) {
          const std::string got = report(bytes, ending, tls);
          if (got != expected) ++wrong[std::string(ending.name) + (tls ? ", wss: " : ", ws: ") + got];
        }
    for (const auto& [what, runs] : wrong) ADD_FAILURE() << what << " (" << runs << " of " << RUNS << " runs)";
  }
};

TEST_F(ReportsOverBothTransports, AFaultOfThePeerIsTheCause) {
  struct Case {
    std::string name;
    std::string frame;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"reserved bit", ws_frame(1, "{}", true, false, 4),
       "WebSocket receive failed: The WebSocket frame contained illegal reserved bits"},
      {"text that is not UTF-8", ws_text("{\"a\": \"\xff\"}"),
       "WebSocket receive failed: The WebSocket frame payload was not valid utf8"},
      // The header alone announces it.
      {"one byte over 16 MiB", std::string("\x81\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10),
       "received a WebSocket message larger than 16 MiB; connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_everywhere(ws_text(R"({"type": "a"})") + c.frame, c.report, {ANSWERS, DROPS, DROPS_UNREAD});
  }
}

// The code and reason decide how the run goes on (1008 "invalid token" is an authentication
// failure that earns a token refresh), so they must survive whatever follows the close frame.
TEST_F(ReportsOverBothTransports, AServerCloseKeepsItsCodeAndReason) {
  for (const auto& [code, reason] : std::vector<std::pair<unsigned, std::string>>{{1008, "invalid token"},
                                                                                  {1001, "going away"}}) {
    SCOPED_TRACE(reason);
    expect_everywhere(ws_close(code, reason), "connection closed by server: " + std::to_string(code) + " " + reason,
                      {ANSWERS, DROPS, DROPS_UNREAD, DROPS_MID_SEND});
  }
}

struct FaultCase {
  std::string name;
  std::string frame;
  std::string error_part;
};

TEST(Framing, ProtocolFaultsEndTheConnection) {
  const std::vector<FaultCase> cases = {
      {"masked by the server", ws_frame(1, "{}", true, true), "WebSocket receive failed"},
      {"extension bit without extension", ws_frame(1, "{}", true, false, 4), "WebSocket receive failed"},
      {"text that is not UTF-8", ws_text("{\"a\": \"\xff\"}"), "WebSocket receive failed"},
      {"length in a longer form than needed", std::string("\x81\x7e\x00\x02{}", 6), "WebSocket receive failed"},
      {"over 16 MiB", std::string("\x81\x7f\x00\x00\x00\x00\x01\x10\x00\x00", 10), "larger than 16 MiB"},
      {"continuation without a start", ws_frame(0, "{}"), "WebSocket receive failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer({{ws_text(R"({"type": "a"})") + c.frame + ws_text(R"({"type": "never"})")}}, true);
    const std::vector<Json> got = records_from(peer);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["type"], "a");
    EXPECT_EQ(got[1]["type"], "_connection_error");
    EXPECT_THAT(got[1]["error_message"].get<std::string>(), HasSubstr(c.error_part));
  }
}

TEST(Framing, TokenEchoedInACloseReasonIsMasked) {
  struct Case {
    std::string token;
    std::string reason;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tok-secret-12345", "invalid token tok-secret-12345",
       "connection closed by server: 4001 invalid token ***"},
      // Too short to replace literally without hitting ordinary words.
      {"tok", "bad user_token", "connection closed by server: 4001 bad user_token"},
  };
  for (const auto& c : cases) {
    RawPeer peer({{ws_close(4001, c.reason)}}, true);
    const std::vector<Json> got = records_from(peer, c.token);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["error_message"], c.error);
  }
}

// Close reasons are shown whole and on one line; size faults name a message and are closed
// with the code that fits them.
TEST(Framing, CloseReasonsAndSizeFaultsAreWorded) {
  struct Case {
    std::string name;
    std::string frames;
    std::string error;
    std::vector<unsigned> close_codes_sent;
  };
  const std::string half(9 * 1024 * 1024, 'x');
  const std::vector<Case> cases = {
      {"close without a body", ws_frame(8, ""), "connection closed by server: 1005 (no status code given)", {1000}},
      {"reason holding NUL", ws_close(4000, std::string("before\0after", 12)),
       "connection closed by server: 4000 before\\x00after", {4000}},
      {"reason with bidirectional marks", ws_close(4000, "a\u202Eb\u2066c\u2069d\u200Fe\u061Cf"),
       "connection closed by server: 4000 a\\u202eb\\u2066c\\u2069d\\u200fe\\u061cf", {4000}},
      {"reason with escape and line ends", ws_close(4000, "a\x1b[2Jb\r\nc"),
       "connection closed by server: 4000 a\\x1b[2Jb\\r\\nc", {4000}},
      // The second fragment's header alone: the sum is known there.
      {"fragmented message over 16 MiB", ws_frame(1, half, false) + ws_frame(0, half).substr(0, 10),
       "received a WebSocket message larger than 16 MiB", {1009}},
      {"64-bit length with its top bit set", std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x10", 10),
       "WebSocket receive failed", {1002}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer({{ws_text(R"({"type": "a"})") + c.frames}}, true);
    const std::vector<Json> got = records_from(peer);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[1]["error_message"].get<std::string>(), testing::StartsWith(c.error));
    EXPECT_EQ(peer.received_close_codes(), c.close_codes_sent);
  }
}

// A subprotocol or an extension the client never asked for fails the opening (a compressed
// frame would otherwise end the connection later as a protocol fault); each message, however
// large, goes out as one text frame.
TEST(Framing, UpgradeAndOutgoingFrames) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"Sec-WebSocket-Protocol: chat\r\n",
       "WebSocket handshake failed: the answer names a subprotocol that was not asked for"},
      {"Sec-WebSocket-Extensions: permessage-deflate\r\n",
       "WebSocket handshake failed: the answer names an extension that was not asked for"},
      {"Sec-WebSocket-Extensions: \r\nSec-WebSocket-Extensions: x-custom; a=1\r\n",
       "WebSocket handshake failed: the answer names an extension that was not asked for"},
      // Naming none is no extension.
      {"Sec-WebSocket-Extensions: \r\n", ""},
  };
  for (const auto& [fields, error] : answers) {
    SCOPED_TRACE(fields);
    RawPeer peer({}, false, RawPeer::After::answer_close, std::nullopt, fields);
    run([&](asio::io_context& io) -> asio::awaitable<void> {
      AgentWsV3Client client(io.get_executor(), config_for(peer.url()));
      std::string failure;
      try {
        co_await client.connect();
        co_await client.close();
      } catch (const WireletError& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, error);
    });
  }
  RawPeer peer({}, false);
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), config_for(peer.url()));
    co_await client.connect();
    co_await client.send_query(std::string(20000, 'q'));
    co_await client.close();
  });
  // The query, the terminate message and the close: no continuation frames.
  EXPECT_EQ(peer.received_opcodes(), (std::vector<unsigned>{1, 1, 8}));
}

TEST(Framing, NestingPastTheLimitIsKeptRaw) {
  const std::string hostile = R"({"type": "metadata", "thread_id": )" + nested(60000) + "}";
  const std::string at_limit = R"({"type": "ok", "v": )" + nested(99) + "}";
  const std::string past_limit = R"({"type": "no", "v": )" + nested(100) + "}";
  RawPeer peer({{ws_text(hostile) + ws_text(at_limit) + ws_text(past_limit) + ws_text(R"({"type": "last"})")}},
               true);
  std::vector<Json> got;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto cfg = config_for(peer.url());
    cfg->debug = true;  // the debug line of the hostile frame must not recurse either
    AgentWsV3Client client(io.get_executor(), cfg);
    client.set_debug_sink([](std::string_view) {});
    co_await client.connect();
    got = co_await records_until(client, "last");
    co_await client.close();
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["type"], "_raw");
  EXPECT_EQ(got[0]["raw"], hostile);
  EXPECT_EQ(got[1]["type"], "ok");
  EXPECT_EQ(got[2]["type"], "_raw");
  EXPECT_EQ(got[3]["type"], "last");
}

TEST(Closing, BoundedWhenAnotherSendIsStuckOnAPeerThatStoppedReading) {
  RawPeer peer({}, false, RawPeer::After::stop_reading);
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), config_for(peer.url()));
    co_await client.connect();
    // Far more than the socket buffers hold: this send never finishes on its own.
    bool send_ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Json frame = Json::object();
      frame["type"] = "big";
      frame["pad"] = std::string(64 * 1024 * 1024, 'x');
      try {
        co_await client.send_raw(frame);
      } catch (const std::exception&) {
      }
      send_ended = true;
    }, asio::detached);
    co_await vornik::async::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(send_ended);
    // A hang guard, not a speed check: before, the terminate send waited for the stuck one forever.
    const bool closed = co_await vornik::async::with_timeout(client.close(), std::chrono::seconds(30));
    EXPECT_TRUE(closed);
    co_await vornik::async::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(send_ended);
  });
}

}  // namespace
