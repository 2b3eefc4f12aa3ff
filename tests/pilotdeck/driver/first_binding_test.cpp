// Before the agent service binds a thread: whole sessions in process against the fixture agent.
#include <gtest/gtest.h>

#include "session_run.hpp"

namespace vornik::pilotdeck {
namespace {

// A run that asked for no thread waits for no binding: its first query (the one-shot query,
// the shell's first line) reaches the agent before a binding the service sends only later,
// and is answered once it came.
TEST(FirstBinding, RunThatAskedForNoThreadSendsItsQueryAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> lines;
  };
  const Case cases[] = {
      {"one-shot", {"--query", "hello"}, std::nullopt},
      {"shell", {}, std::vector<std::string>{"hello"}},
  };
  for (const auto& c : cases) {
    e2e::World world;
    world.start_login();
    const std::string url = world.start_agent(e2e::Json::object(), {"--bind-after", "0.5"});
    std::vector<std::string> args{"--url", url, "--token", e2e::TOKEN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult r = testing::run_session(world, args, 0.05, c.lines);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.all();
    EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(world.agent_got_query_before_binding()) << c.name << "\n" << r.all();
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
