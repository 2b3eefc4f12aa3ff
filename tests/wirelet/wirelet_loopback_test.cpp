// The client against a real WebSocket server on 127.0.0.1 (tests/fixtures/ws_agent_server.py).
#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_http_peer.hpp"
#include "test_support.hpp"

namespace {

using namespace vornik::wirelet;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using wirelet_test::AgentServer;
using wirelet_test::events_of;
using wirelet_test::run;
namespace asio = boost::asio;

// Built outside coroutines: g++ 12 rejects JSON initializer lists inside them.
Json j(const char* text) { return Json::parse(text); }
// A binary Json value holding the bytes of "plain bytes", which is how a binary frame that is not
// JSON is expected to appear in the "raw" field of a _raw record.
Json plain_bytes() {
  std::string text = "plain bytes";
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

// The config is shared with the client, so later edits such as base_url or reconnect_attempts take
// effect at the client's next connect, which several tests rely on. A 5 s timeout, one attempt and
// a 10 ms backoff keep the failing cases fast.
std::shared_ptr<WireletConfig> config_for(const std::string& base) {
  auto cfg = std::make_shared<WireletConfig>(base, "u1", "tok-secret");
  cfg->connect_timeout_seconds = 5;
  cfg->reconnect_attempts = 1;
  cfg->reconnect_backoff_seconds = 0.01;
  return cfg;
}

// The next record, failing the test instead of hanging when none comes.
asio::awaitable<Json> next(AgentWsV3Client& client) {
  // pop_for yields an empty optional when nothing arrives within the 10 s bound, and that is
  // turned into an exception here.
  auto record = co_await client.incoming_queue().pop_for(vornik::async::seconds(10));
  if (!record) throw std::runtime_error("no record arrived");
  co_return std::move(*record);
}

// True when no record arrives within 0.2 s. This shows only that the queue stayed empty for that
// window.
asio::awaitable<bool> nothing_more(AgentWsV3Client& client) {
  co_return !(co_await client.incoming_queue().pop_for(vornik::async::seconds(0.2)));
}

// The "frames" scenario sends a fixed sequence of frames. Each record is checked in order, then
// the debug text collected by the sink is checked after the run.
TEST(Loopback, ReceivesFramesAsRecords) {
  AgentServer server;
  auto cfg = config_for(server.url("frames"));
  // Turns on the debug text that the sink gathers into out.
  cfg->debug = true;
  std::string out;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), cfg);
    client.set_debug_sink([&out](std::string_view text) { out.append(text).append("\n"); });
    co_await client.connect();
    auto metadata = co_await next(client);
    EXPECT_EQ(metadata, j(R"({"type": "metadata", "thread_id": " t9 ", "is_new": true})"));
    // The thread id is trimmed, so " t9 " from the metadata becomes "t9", and wait_for_thread_id
    // returns the same value.
    EXPECT_EQ(client.apply_metadata(metadata)->active_thread_id, "t9");
    EXPECT_EQ(co_await client.wait_for_thread_id(), "t9");
    EXPECT_EQ(co_await next(client), j(R"({"type": "_raw", "raw": "hello"})"));  // heartbeat dropped before it
    // An empty text frame still yields a _raw record, with an empty string.
    EXPECT_EQ(co_await next(client), j(R"({"type": "_raw", "raw": ""})"));
    EXPECT_EQ(co_await next(client), j(R"({"type": "bin", "v": 1})"));
    auto raw_bytes = co_await next(client);
    EXPECT_EQ(raw_bytes["type"], "_raw");
    EXPECT_EQ(raw_bytes["raw"], plain_bytes());
    auto cfg_record = co_await next(client);
    EXPECT_EQ(cfg_record["config"]["user_token"], "secret-1");  // the queue keeps the real value
    // The expected text has type before config, so key order follows the frame rather than being
    // sorted, and the values are not masked in the queue.
    EXPECT_EQ(cfg_record.dump(), R"({"type":"cfg","config":{"user_token":"secret-1","n":[1,2]},"userToken":"secret-2"})");
    EXPECT_EQ(co_await next(client), j(R"({"type": "utf16"})"));
    EXPECT_EQ(co_await next(client), j(R"({"no_type": 1})"));
    EXPECT_EQ(co_await next(client), j(R"({"type": "last"})"));
    // After close, no _connection_error record may follow.
    co_await client.close();
    EXPECT_TRUE(co_await nothing_more(client));
  });
  // The session line shows the endpoint and user but no token, and session_id is None because none
  // was set.
  EXPECT_THAT(out, HasSubstr("[DEBUG][SESSION]\n  endpoint: " + cfg->base_url + "\n  user_id: u1\n  session_id: None\n"));
  EXPECT_THAT(out, HasSubstr("[DEBUG][RECV] {\"type\": \"heartbeat\"}\n"));
  EXPECT_THAT(out, HasSubstr("[DEBUG][RECV] plain bytes\n"));
  // The logged cfg frame masks the token under both key spellings, while the queued record keeps
  // the values.
  EXPECT_THAT(out, HasSubstr(R"([DEBUG][RECV] {"type":"cfg","config":{"user_token":"***","n":[1,2]},"userToken": "***"})"));
  EXPECT_THAT(out, HasSubstr("[DEBUG][SEND] {\"type\": \"terminate\"}\n"));
  // "secret" covers both config values and the token in the address.
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_THAT(out, Not(HasSubstr("tok-secret")));

  // stop returns the server's event log. One open event means one connection, and its path carries
  // the user id and the token query.
  auto opened = events_of(server.stop(), "open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["path"], "/frames/u1?userToken=tok-secret");
}

// One way a server can end a connection, and the words expected in the resulting error record.
struct EndCase {
  std::string scenario;
  bool first_record;  // the server sends {"type": "a"} before ending
  std::string error_part;
};

// For each scenario the client must queue exactly one _connection_error record with nothing after
// it. Sends made after close must then fail.
TEST(Loopback, ConnectionEndsWithOneErrorRecord) {
  // The "drop" case has an empty error_part, which HasSubstr always matches, so for it only the
  // non-empty check applies.
  const std::vector<EndCase> cases = {
      {"array", false, "not an object"},
      {"badbin", false, "cannot decode binary frame as utf-8"},
      {"close1011", true, "connection closed by server: 1011 boom"},
      {"close1000", true, "connection closed by server: 1000 boom"},
      {"drop", true, ""},
      {"big", true, "larger than 16 MiB"},
  };
  // One server serves every case, and the URL path picks the scenario.
  AgentServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    run([&](asio::io_context& io) -> asio::awaitable<void> {
      AgentWsV3Client client(io.get_executor(), config_for(server.url(c.scenario)));
      co_await client.connect();
      if (c.first_record) {
        EXPECT_EQ(co_await next(client), j(R"({"type": "a"})"));
      }
      auto error = co_await next(client);
      EXPECT_EQ(error["type"], "_connection_error");
      auto text = error["error_message"].get<std::string>();
      EXPECT_THAT(text, HasSubstr(c.error_part));
      // The only check that binds the "drop" case's message.
      EXPECT_FALSE(text.empty());
      EXPECT_THAT(text, Not(HasSubstr("tok-secret")));
      EXPECT_TRUE(co_await nothing_more(client));
      co_await client.close();  // the terminate send fails on the lost connection and is ignored
      // After close, send_interrupt is expected to throw a runtime_error with this exact text.
      try {
        co_await client.send_interrupt();
        ADD_FAILURE() << "sent after close";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WebSocket is not connected");
      }
    });
  }
}

TEST(Loopback, RejectedUpgradeAndAttempts) {
  AgentServer server;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto cfg = config_for(server.url("reject401"));
    AgentWsV3Client client(io.get_executor(), cfg);
    try {
      co_await client.connect();
      ADD_FAILURE() << "connected";
    } catch (const WebSocketRejected& e) {
      // With reconnect_attempts = 1 the 401 rejection surfaces after a single try, with its status
      // kept on the exception.
      EXPECT_STREQ(e.what(), "server rejected WebSocket connection: HTTP 401");
      EXPECT_EQ(e.status(), 401);
    }
    // Three attempts with waits of 0.05 s and 0.1 s between them, then the last error.
    cfg->base_url = server.url("reject503");
    cfg->reconnect_attempts = 3;
    cfg->reconnect_backoff_seconds = 0.05;
    auto started = std::chrono::steady_clock::now();
    try {
      co_await client.connect();
      ADD_FAILURE() << "connected";
    } catch (const WebSocketRejected& e) {
      EXPECT_EQ(e.status(), 503);
    }
    // The waits 0.05 s + 0.1 s give 0.15 s, so at least 150 ms must pass. This is only a lower
    // bound.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    cfg->reconnect_attempts = 0;  // still one attempt
    EXPECT_THROW(co_await client.connect(), WebSocketRejected);
  });
  auto events = server.stop();
  auto rejected = events_of(events, "rejected");
  // 5 = 1 rejection for 401, 3 for the three 503 attempts, and 1 for the run with
  // reconnect_attempts = 0.
  ASSERT_EQ(rejected.size(), 5u);
  EXPECT_EQ(rejected[0]["path"], "/reject401/u1?userToken=tok-secret");
}

// A single io_context is shared by the acceptors and the client, so the coroutine is spawned
// directly rather than through run.
TEST(Loopback, RefusedAndSilentServers) {
  asio::io_context io;
  // A port that nobody listens on, and one whose listener never answers the upgrade.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 takes a free port. Closing the acceptor leaves nothing listening there, so a
  // connect is expected to be refused.
  auto refused_port = closed.local_endpoint().port();
  closed.close();
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The socket listens but never accepts or reads, so TCP connects while the upgrade request goes
  // unanswered until the connect timeout.
  silent.listen();
  auto silent_port = silent.local_endpoint().port();

  std::exception_ptr failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto cfg = config_for("ws://127.0.0.1:" + std::to_string(refused_port) + "/agent");
    cfg->reconnect_attempts = 2;
    AgentWsV3Client client(io.get_executor(), cfg);
    try {
      co_await client.connect();
      ADD_FAILURE() << "connected";
    } catch (const WireletError& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr("refused"));
      EXPECT_THAT(std::string(e.what()), Not(HasSubstr("tok-secret")));
      // The error text must leave out both the token and the port of the address.
      EXPECT_THAT(std::string(e.what()), Not(HasSubstr(std::to_string(refused_port))));
    }
    cfg->base_url = "ws://127.0.0.1:" + std::to_string(silent_port) + "/agent";
    cfg->connect_timeout_seconds = 0.2;
    cfg->reconnect_attempts = 1;
    // A 0.2 s timeout and a single attempt keep the silent case short.
    EXPECT_THROW(co_await client.connect(), ConnectTimeout);
    // An http scheme is expected to be refused before any connection is made.
    cfg->base_url = "http://127.0.0.1/agent";
    EXPECT_THROW(co_await client.connect(), WireletError);
    // 70000 is above the largest TCP port, 65535.
    cfg->base_url = "ws://127.0.0.1:70000/agent";
    EXPECT_THROW(co_await client.connect(), WireletError);
  }, [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A caller cancelled while connect opens or pauses gets the cancellation at once (not the
// error of the attempt it cut short) and no further attempt is made.
TEST(Loopback, CancelledConnectMakesNoFurtherAttempt) {
  struct Case {
    const char* name;
    bool hang_up;  // the listener closes each connection it accepts, else holds it unanswered
    int attempts;
    double backoff;
  };
  // In the first two cases the socket is held open, so the attempt stays in its opening step under
  // the 30 s timeout. In the third, the hang-up fails the attempt and the 30 s backoff keeps
  // connect pausing, so only the cancellation can end either early.
  const Case cases[] = {
      {"cancelled while opening the only attempt", false, 1, 0.0},
      {"cancelled while opening with attempts left", false, 3, 0.0},
      {"cancelled while pausing after a failed attempt", true, 3, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    listener.listen();
    int accepted = 0;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
    // Each accept re-arms the next one, so any further attempt by connect would be counted.
    std::function<void()> accept_next = [&] {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io);
      // On an accept error, such as the listener closing, re-arming stops.
      listener.async_accept(*socket, [&, socket](boost::system::error_code ec) {
        if (ec) return;
        ++accepted;
        if (c.hang_up)
          socket->close();
        else
          held.push_back(socket);
        accept_next();
      });
    };
    accept_next();

    auto cfg = config_for("ws://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/agent");
    cfg->connect_timeout_seconds = 30;
    cfg->reconnect_attempts = c.attempts;
    cfg->reconnect_backoff_seconds = c.backoff;
    AgentWsV3Client client(io.get_executor(), cfg);
    asio::cancellation_signal signal;
    std::optional<std::exception_ptr> ended;
    // The cancellation slot bound to the completion handler is what lets signal.emit reach
    // connect.
    asio::co_spawn(io, client.connect(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended = e; }));
    // Runs the loop in 10 ms slices for up to 10 s, so a hang fails the test instead of blocking
    // it.
    auto run_until = [&](const std::function<bool()>& done) {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!done() && std::chrono::steady_clock::now() < limit) io.run_for(10ms);
    };
    run_until([&] { return accepted == 1; });
    ASSERT_EQ(accepted, 1);
    // The attempt has met the hang-up and connect is in its pause.
    if (c.hang_up) io.run_for(300ms);
    ASSERT_FALSE(ended);
    // Terminal cancellation is emitted while connect is opening or pausing.
    signal.emit(asio::cancellation_type::terminal);
    run_until([&] { return ended.has_value(); });
    ASSERT_TRUE(ended) << "connect did not end within 10 s of its cancellation";
    // Gives any extra attempt 300 ms to reach the listener, so a second accept would show up in
    // the count.
    io.run_for(300ms);
    EXPECT_EQ(accepted, 1);
    try {
      std::rethrow_exception(*ended);
    } catch (const boost::system::system_error& e) {
      // Expected is operation_aborted itself, not a ConnectTimeout or the error of the failed
      // attempt.
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a cancellation: " << e.what();
    }
  }
}

TEST(Loopback, QueryFramesAreByteExactAndCloseEndsWithTerminate) {
  AgentServer server;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), config_for(server.url("record")));
    co_await client.connect();
    co_await client.connect();  // already open: no second socket
    Json attachments = j(R"([{"file_path": "/f", "type": "file", "description": "d"}])");
    Json settings = j(R"({"user_token": "tok", "n": 1.5})");
    co_await client.send_query("h\xC3\xA9llo \xE2\x9C\x93", attachments, "general", settings, "sp", "zh");
    // With no attachments the frame has "attachments": []. With an empty scenario and no prompt or
    // language those keys are left out, while an empty config is still sent as {}.
    co_await client.send_query("q", std::nullopt, "", Json::object());
    co_await client.send_answer("m1", j(R"({"Which?": "A"})"));
    // Several senders at once: whole frames, in call order.
    int finished = 0;
    // Twenty concurrent sends of frames of about 20 KB each. Spawn order is call order, and the
    // server must see each frame whole and in that order.
    for (int i = 0; i < 20; ++i)
      asio::co_spawn(io, [&client, &finished, i]() -> asio::awaitable<void> {
        Json frame = Json::object();
        frame["type"] = "n";
        frame["i"] = i;
        frame["pad"] = std::string(20000, 'x');
        co_await client.send_raw(frame);
        ++finished;
      }, asio::detached);
    while (finished < 20) co_await vornik::async::sleep_for(5ms);
    co_await client.close();
    co_await client.close();  // the second close does nothing
  });
  auto events = server.stop();
  auto received = events_of(events, "recv");
  // 24 = 2 queries + 1 answer + 20 concurrent frames + 1 terminate. The second close adds nothing.
  ASSERT_EQ(received.size(), 24u);
  EXPECT_EQ(received[0]["data"],
            "{\"type\": \"query\", \"query\": \"h\xC3\xA9llo \xE2\x9C\x93\", \"user_id\": \"u1\", \"attachments\": "
            "[{\"file_path\": \"/f\", \"type\": \"file\", \"description\": \"d\"}], \"scenario\": \"general\", "
            "\"config\": {\"user_token\": \"tok\", \"n\": 1.5}, \"system_prompt\": \"sp\", \"language\": \"zh\"}");
  EXPECT_EQ(received[1]["data"], R"({"type": "query", "query": "q", "user_id": "u1", "attachments": [], "config": {}})");
  EXPECT_EQ(received[2]["data"], R"({"type": "ask_message", "message_id": "m1", "answers": {"Which?": "A"}})");
  for (int i = 0; i < 20; ++i) {
    // Each frame must parse on its own, which fails if two frames were interleaved.
    auto frame = Json::parse(received[3 + i]["data"].get<std::string>());
    EXPECT_EQ(frame["i"], i);
  }
  EXPECT_EQ(received[23]["data"], R"({"type": "terminate"})");
  auto closed = events_of(events, "closed");
  ASSERT_EQ(closed.size(), 1u);
  // The close handshake is expected to use the normal-closure code 1000.
  EXPECT_EQ(closed[0]["code"], 1000);
  EXPECT_EQ(events_of(events, "open").size(), 1u);
}

TEST(Loopback, AbsentUserIdIsNullInTheQueryAndLeftOutOfTheAddress) {
  AgentServer server;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto cfg = config_for(server.url("record"));
    // user_id is optional, and resetting it exercises the absent case.
    cfg->user_id.reset();
    AgentWsV3Client client(io.get_executor(), cfg);
    co_await client.connect();
    co_await client.send_query("q");
    co_await client.close();
  });
  auto events = server.stop();
  auto opened = events_of(events, "open");
  ASSERT_EQ(opened.size(), 1u);
  // With no user id the path has no user segment after the scenario name.
  EXPECT_EQ(opened[0]["path"], "/record?userToken=tok-secret");
  auto received = events_of(events, "recv");
  // The query plus the terminate sent by close.
  ASSERT_EQ(received.size(), 2u);
  // With no config argument the query has no config key, unlike the empty config {} sent above.
  EXPECT_EQ(received[0]["data"], R"({"type": "query", "query": "q", "user_id": null, "attachments": []})");
}

TEST(Loopback, ReconnectKeepsTheQueueAndSwitchesThreads) {
  AgentServer server;
  auto cfg = config_for(server.url("count"));
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), cfg);
    // The queue's address is kept so it can be compared after the reconnect.
    auto* queue = &client.incoming_queue();
    co_await client.connect();
    while (queue->empty()) co_await vornik::async::sleep_for(5ms);
    cfg->user_token = "tok-2";  // a refreshed token reaches the next address only
    co_await client.reconnect(true);
    EXPECT_EQ(&client.incoming_queue(), queue);
    EXPECT_EQ((co_await next(client))["n"], 1);  // queued before the reconnect, still first
    EXPECT_EQ((co_await next(client))["n"], 2);
    auto first_new = client.thread_id();
    EXPECT_EQ(first_new.size(), 36u);
    // A generated thread id does not set explicit_thread_id.
    EXPECT_FALSE(cfg->explicit_thread_id);
    EXPECT_EQ(client.requested_thread_id(), first_new);
    co_await client.reconnect(true);
    EXPECT_NE(client.thread_id(), first_new);
    EXPECT_EQ((co_await next(client))["n"], 3);
    // A given thread id is stored in the config and marked explicit.
    co_await client.reconnect(true, "given");
    EXPECT_EQ(cfg->thread_id, "given");
    EXPECT_TRUE(cfg->explicit_thread_id);
    EXPECT_EQ((co_await next(client))["n"], 4);
    co_await client.reconnect();  // same thread, no terminate
    EXPECT_EQ((co_await next(client))["n"], 5);
    // The count scenario is expected to record no received frames across all five connections.
    co_await client.close(false);
  });
  auto events = server.stop();
  auto opened = events_of(events, "open");
  // 5 = the first connect plus four reconnects.
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_EQ(opened[0]["path"], "/count/u1?userToken=tok-secret");
  // The second address carries the refreshed token and a thread_id query whose value is generated,
  // so only its prefix is checked.
  EXPECT_EQ(opened[1]["path"].get<std::string>().rfind("/count/u1?userToken=tok-2&thread_id=", 0), 0u);
  EXPECT_EQ(opened[3]["path"], "/count/u1?userToken=tok-2&thread_id=given");
  EXPECT_EQ(opened[4]["path"], "/count/u1?userToken=tok-2&thread_id=given");
  for (const auto& e : events_of(events, "recv")) ADD_FAILURE() << "unexpected frame " << e.dump();
}

// The failure text is classed by its words: a broken upgrade answer must not read as a
// failed login ("... missing the websocket token"), nor carry the address.
TEST(Loopback, UpgradeAnswersThatAreNotWebSocketAreWordedAsSuch) {
  using Peer = vornik::test_support::ScriptedHttpPeer;
  // The first answer has the wrong Upgrade value, the second has the wrong Connection value, and
  // the third has both right but no Sec-WebSocket-Accept header.
  const char* answers[] = {
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    // The scripted peer answers the upgrade request with the given text.
    Peer peer(Peer::Then::answer, answer);
    std::string error;
    run([&](asio::io_context& io) -> asio::awaitable<void> {
      AgentWsV3Client client(io.get_executor(), config_for(peer.url("ws", "/agent")));
      try {
        co_await client.connect();
        ADD_FAILURE() << "connected";
      } catch (const WireletError& e) {
        error = e.what();
      }
    });
    EXPECT_THAT(error, testing::StartsWith("WebSocket handshake failed: "));
    EXPECT_THAT(error, Not(HasSubstr("token")));
    // The error must not carry the port of the address.
    EXPECT_THAT(error, Not(HasSubstr(peer.port())));
  }
}

TEST(Loopback, SecureAddressNeedsATlsServer) {
  AgentServer server;  // speaks plain WebSocket only
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto url = server.url("record");
    // substr(2) drops the leading "ws" of the server URL, turning it into a wss address aimed at a
    // plain server.
    AgentWsV3Client client(io.get_executor(), config_for("wss" + url.substr(2)));
    try {
      co_await client.connect();
      ADD_FAILURE() << "connected without TLS";
    } catch (const WireletError& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr("TLS handshake failed"));
    }
  });
}

TEST(Loopback, ReconnectAfterTheServerEndedTheConnection) {
  AgentServer server;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), config_for(server.url("close1000")));
    co_await client.connect();
    EXPECT_EQ((co_await next(client))["type"], "a");
    EXPECT_EQ((co_await next(client))["type"], "_connection_error");
    co_await client.connect();  // a lost connection still counts as held
    EXPECT_TRUE(co_await nothing_more(client));
    // Unlike connect, reconnect replaces the lost connection, and the scenario again sends one
    // record and ends.
    co_await client.reconnect();
    EXPECT_EQ((co_await next(client))["type"], "a");
    EXPECT_EQ((co_await next(client))["type"], "_connection_error");
    co_await client.close();
  });
  // Two connections: the first connect and the reconnect. The second connect opened none.
  EXPECT_EQ(events_of(server.stop(), "open").size(), 2u);
}

}  // namespace
