/*
 * Runs exchange() against scripted local peers and checks how it fails and what it skips.
 * failure_of() sends one small POST and hands back the TransferError it throws, or nothing when
 * the exchange succeeds. upload_like() and login_like() give the two limit profiles the cases use:
 * one bounds the wait between bytes, the other bounds the whole exchange. Each failure is checked
 * for its words, its stage, whether it timed out and that it names neither the peer's port nor
 * 127.0.0.1.
 */
#include <common/http_client.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "refusing_port.hpp"
#include "scripted_http_peer.hpp"

namespace vornik::http_client {
namespace {

using test_support::ScriptedHttpPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Then = ScriptedHttpPeer::Then;

// Only a TransferError is caught, so any other exception escapes and fails the test that called
// this.
std::optional<TransferError> failure_of(const std::string& url, const Limits& limits) {
  Request request;
  request.method = http::verb::post;
  request.target = parse_url(url);
  // Four is the length of "body".
  request.body_size = 4;
  request.body = text_body("body");
  try {
    exchange(request, limits);
  } catch (const TransferError& e) {
    return e;
  }
  return std::nullopt;
}

// Bounds connecting and the idle wait between bytes, and leaves total as Limits has it by default.
Limits upload_like() {
  Limits limits;
  limits.connect = 5s;
  limits.idle = 5s;
  return limits;
}

// Bounds connecting and the whole exchange by total.
Limits login_like(std::chrono::milliseconds total) {
  Limits limits;
  limits.connect = 5s;
  limits.total = total;
  return limits;
}

// Every failure is bounded, and its text (which callers class by its words) names what went
// wrong but never the address or the port: a port such as 34010 holds "401".
TEST(HttpExchange, HostilePeersFailBoundedAndWordedWithoutTheirAddress) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* label;
    Then then;
    std::string bytes;
    std::chrono::milliseconds pause;
    Limits limits;
    const char* text;
    bool timed_out;
  };
  // In the timed case each interim answer comes 40 ms after the last, so about five fit into the
  // 200 ms total before it runs out.
  const Case cases[] = {
      // Interim answers without end, always waiting when read: only a count stops them.
      {"endless interim answers", Then::repeat, interim, 0ms, upload_like(), "interim (1xx) answers", false},
      {"endless interim answers, whole-exchange limit", Then::repeat, interim, 0ms, login_like(30s),
       "interim (1xx) answers", false},
      // Slow interim answers: each read is short, the exchange's time runs out between them.
      {"interim answers past the time", Then::repeat, interim, 40ms, login_like(200ms), "Timed out", true},
      {"reset", Then::reset, "", 0ms, upload_like(), "reading the answer failed (Connection reset by peer)", false},
      {"closed without answer", Then::close, "", 0ms, upload_like(),
       "connection closed by the server before it answered", false},
      {"not HTTP", Then::answer, "SSH-2.0-OpenSSH\r\n\r\n", 0ms, upload_like(), "the answer is not valid HTTP", false},
      {"cut short", Then::answer, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0ms, upload_like(),
       "connection closed by the server in the middle of its answer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHttpPeer peer(c.then, c.bytes, c.pause);
    const auto failure = failure_of(peer.url(), c.limits);
    ASSERT_TRUE(failure) << "the exchange succeeded";
    const std::string text = failure->what();
    EXPECT_THAT(text, HasSubstr(c.text));
    EXPECT_EQ(failure->timed_out(), c.timed_out) << text;
    EXPECT_EQ(failure->stage(), Stage::receive) << text;
    // The port is checked as text because its digits can turn up inside other words, as "401" does
    // inside 34010.
    EXPECT_THAT(text, Not(HasSubstr(peer.port())));
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
  }
}

TEST(HttpExchange, ConnectFailuresNameNoAddress) {
  test_support::RefusingPort refusing;
  const auto refused = failure_of(refusing.url(), upload_like());
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::string(refused->what()), "cannot connect to the server (Connection refused)");
  EXPECT_EQ(refused->stage(), Stage::connect);

  // The ".invalid" name never resolves, and both the host and the port hold "401", so the check
  // below finds either one if it leaks into the text.
  const auto unknown = failure_of("http://no-such-host-401.invalid:34010/", upload_like());
  ASSERT_TRUE(unknown);
  EXPECT_THAT(unknown->what(), HasSubstr("cannot resolve the host name ("));
  EXPECT_THAT(unknown->what(), Not(HasSubstr("401")));
}

// A 100 answer and a 103 answer that carries a header come before the 200. Only the 200's status
// and its two-byte body may reach the caller.
TEST(HttpExchange, InterimAnswersBeforeTheRealOneAreSkipped) {
  ScriptedHttpPeer peer(Then::answer,
                        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Request request;
  request.target = parse_url(peer.url());
  const Response response = exchange(request, upload_like());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "ok");
}

}  // namespace
}  // namespace vornik::http_client
