// How a turn's query goes out on the connection: when it waits, when it is made, what a
// connection lost on the way does to it, and what ends it unsent.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Sends fail `failures` times first, each after `on_failure` (what the receive loop does on
// hearing of the loss, posted as it would be).
struct Channel : QueryChannel {
  std::vector<AgentQuery> sent;
  int failures = 0;
  std::function<void()> on_failure;

  asio::awaitable<std::string> wait_for_thread_id(double) override { co_return "t-1"; }
  asio::awaitable<void> send_query(AgentQuery query) override {
    if (failures > 0) {
      --failures;
      if (on_failure) on_failure();
      throw std::runtime_error("WebSocket is not connected");
    }
    sent.push_back(std::move(query));
    co_return;
  }
};

struct Sender : testing::OfflineSession {
  Channel channel;
  int composed = 0;
  std::function<void()> while_composing;
  std::optional<TurnEnd> compose_declines;

  Sender() {
    gate.reset();  // no replay to wait for: only the connection's own state counts
    query_channel = &channel;
    rebuild_client();
  }

  void lose_connection() {
    ConnectionProbe::begin_reconnect(*connection);
    ConnectionProbe::end_reconnect(*connection);
  }

  // Well within the deadline the cases send with.
  void end_reconnect_later() {
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](boost::system::error_code) { ConnectionProbe::end_reconnect(*connection); });
  }

  std::optional<TurnEnd> send(double seconds) {
    const double deadline = vornik::async::monotonic_seconds() + seconds;
    auto compose = [this]() -> asio::awaitable<std::variant<AgentQuery, TurnEnd>> {
      ++composed;
      if (while_composing) while_composing();
      if (compose_declines) co_return *compose_declines;
      co_return AgentQuery{.text = "hello",
                           .attachments = Json::array({{{"file_path", "/srv/a.txt"}}}),
                           .scenario = "general",
                           .config = Json{{"k", 1}},
                           .system_prompt = "be brief",
                           .language = "zh"};
    };
    return vornik::test_support::run_to_end(io, connection->send_when_settled(deadline, compose));
  }
};

TEST(SendWhenSettled, SendsOnceSettledOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::function<void(Sender&)> setup;
    std::optional<TurnEnd> result;
    int composed;
    bool sent;  // and the turn started
  };
  const Case cases[] = {
      {"settled", [](Sender&) {}, std::nullopt, 1, true},
      {"made no query", [](Sender& s) { s.compose_declines = TurnEnd::upload_failed; }, TurnEnd::upload_failed, 1,
       false},
      {"reconnect outlasts the deadline", [](Sender& s) { ConnectionProbe::begin_reconnect(*s.connection); },
       TurnEnd::timeout, 0, false},
      {"reconnect ends before the deadline",
       [](Sender& s) {
         ConnectionProbe::begin_reconnect(*s.connection);
         s.end_reconnect_later();
       },
       std::nullopt, 1, true},
      {"session stopped", [](Sender& s) { s.stop.set(); }, TurnEnd::stopped, 0, false},
      // The loss ended nothing that was sent: the query goes out on the new connection.
      {"lost while the query was made", [](Sender& s) { s.while_composing = [&s] { s.lose_connection(); }; },
       std::nullopt, 1, true},
      {"lost while the query was made, session stopped",
       [](Sender& s) {
         s.while_composing = [&s] {
           s.lose_connection();
           s.stop.set();
         };
       },
       TurnEnd::connection_lost, 1, false},
      // The send meets the loss before the receive loop has heard of it.
      {"send finds the loss first",
       [](Sender& s) {
         s.channel.failures = 1;
         s.channel.on_failure = [&s] { asio::post(s.io, [&s] { s.lose_connection(); }); };
       },
       std::nullopt, 1, true},
      {"send finds a reconnect under way",
       [](Sender& s) {
         s.channel.failures = 1;
         s.channel.on_failure = [&s] {
           asio::post(s.io, [&s] {
             ConnectionProbe::begin_reconnect(*s.connection);
             s.end_reconnect_later();
           });
         };
       },
       std::nullopt, 1, true},
  };
  for (const Case& c : cases) {
    Sender s;
    c.setup(s);
    EXPECT_EQ(s.send(1.0), c.result) << c.name;
    EXPECT_EQ(s.composed, c.composed) << c.name;
    ASSERT_EQ(s.channel.sent.size(), c.sent ? 1u : 0u) << c.name;
    EXPECT_EQ(s.turn.in_progress(), c.sent) << c.name;
    if (!c.sent) continue;
    // A turn that starts on a new connection is not taken as ended by the reconnect.
    EXPECT_FALSE(s.turn.ended_event().is_set()) << c.name;
    const AgentQuery& q = s.channel.sent[0];
    EXPECT_EQ(q.text, "hello") << c.name;
    EXPECT_EQ(q.attachments, Json::parse(R"([{"file_path":"/srv/a.txt"}])")) << c.name;
    EXPECT_EQ(q.scenario, "general") << c.name;
    EXPECT_EQ(q.config, (Json{{"k", 1}})) << c.name;
    EXPECT_EQ(q.system_prompt, "be brief") << c.name;
    EXPECT_EQ(q.language, "zh") << c.name;
  }
}

// A send that fails with no loss behind it is the turn's failure.
TEST(SendWhenSettled, FailureWithoutALossPassesOn) {
  Sender s;
  s.channel.failures = 1;
  EXPECT_THROW(s.send(5.0), std::runtime_error);
  EXPECT_TRUE(s.channel.sent.empty());
  EXPECT_FALSE(s.turn.in_progress());
}

}  // namespace
}  // namespace vornik::pilotdeck
