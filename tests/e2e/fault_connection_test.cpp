// Agent services that misbehave: a held upgrade, an unanswered close, oversized, malformed and
// cut-off frames. vornik must end cleanly (no crash, a status it chose) and never show the token.
#include "e2e_support.hpp"

namespace e2e {
namespace {

Json agent_message(const std::string& content) { return {{"type", "agent_message"}, {"content", content}}; }

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

class FaultAgent : public ::testing::Test {
 protected:
  void SetUp() override { world.start_login(); }

  RunResult query(const std::string& text, std::chrono::milliseconds limit = 30s) {
    RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", text, "--timeout", "60"}, {}, limit);
    expect_no_secret(r);
    return r;
  }

  World world;
  std::string url;
};

// A held opening handshake is abandoned at the connect time-out: tests/pilotdeck/driver/connect_test.cpp
// runs that in process, where the time-out can be short.

TEST_F(FaultAgent, UnansweredCloseStillEndsTheOneShotRun) {
  url = world.start_agent(Json::object(), {"--ignore-close"});
  // The closing handshake is bounded to a few seconds; a client waiting for the answer would
  // sit here until the service's lifetime ends.
  RunResult r = query("hello", 20s);
  ASSERT_TRUE(r.status.has_value()) << "vornik waited for the close answer\n" << r.all();
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.out;
  EXPECT_EQ(world.agent_received_of_type("terminate").size(), 0u) << "the service should read nothing after the turn";
}

struct BadFrame {
  const char* name;
  Json steps;
  const char* expected;  // in stdout
  const char* unexpected = nullptr;
  int status = 1;  // a frame that ends the connection cuts the answer off
};

void PrintTo(const BadFrame& c, std::ostream* os) { *os << c.name; }

class BadFrames : public FaultAgent, public ::testing::WithParamInterface<BadFrame> {};

// Each run first shows a good message, then gets the bad frame: the connection ends and the run
// fails at once, or the frame is shown and the turn goes on to its end; never a crash.
TEST_P(BadFrames, EndTheRunCleanly) {
  const BadFrame& c = GetParam();
  Json steps = Json::array({{{"send", agent_message("before the fault\n")}}});
  for (const auto& step : c.steps) steps.push_back(step);
  steps.push_back({{"send", {{"type", "complete"}}}});
  url = world.start_agent({{"fault", steps}});
  RunResult r = query("fault");
  ASSERT_TRUE(r.status.has_value()) << r.all();
  ASSERT_EQ(r.status, c.status) << r.all();
  EXPECT_NE(r.out.find("before the fault"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.all();
  if (c.unexpected) {
    EXPECT_EQ(r.out.find(c.unexpected), std::string::npos) << r.all();
  }
  // Cut off or not, the answer so far was shown: the user can resume the thread.
  EXPECT_NE(r.out.find("thread_id="), std::string::npos) << r.all();
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrames,
    ::testing::Values(
        // Above the 16 MiB frame limit: refused, not buffered.
        BadFrame{"Frame20MiB", Json::array({{{"large", 20 * 1024 * 1024}}}), "Connection lost."},
        BadFrame{"InvalidUtf8Text",
                 Json::array({{{"text_bytes", hex_of(R"({"type":"agent_message","content":"bad )") + "c328" +
                                                  hex_of("\"}")}}}),
                 "Connection lost."},
        BadFrame{"UndecodableBinary", Json::array({{{"binary", "80818283"}}}), "Connection lost."},
        BadFrame{"JsonInBinary",
                 Json::array({{{"binary", hex_of(R"({"type":"agent_message","content":"from a binary frame\n"})")}}}),
                 "from a binary frame", "Connection lost.", 0},
        // Kept as a raw record, which the renderer does not show; the turn goes on to "complete".
        BadFrame{"TextThatIsNotJson", Json::array({{{"raw", "plain words, not JSON"}}}), "thread_id=",
                 "Connection lost.", 0},
        BadFrame{"DropInsideAFrame", Json::array({{{"partial", true}}}), "Connection lost."},
        // The service goes quiet with the connection open after its close, or after a bad
        // frame the run answers with a close: the closing handshake is bounded, the run ends
        // well inside its time-out as a lost connection.
        BadFrame{"QuietAfterClose", Json::array({{{"quiet_after", "880603e8646f6e65"}}}),
                 "connection closed by server: 1000 done"},
        BadFrame{"QuietAfterReservedOpcode", Json::array({{{"quiet_after", "8300"}}}), "Connection lost."},
        BadFrame{"QuietAfterInvalidUtf8", Json::array({{{"quiet_after", "8101ff"}}}), "Connection lost."}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
