// Ctrl+C handling and the driver's small helpers.
#include <gmock/gmock.h>

#include "driver/interrupts.hpp"
#include "driver/session.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using testing::OfflineSession;
using ::testing::HasSubstr;

std::unique_ptr<InterruptHandler> handler_for(OfflineSession& run, int& presses) {
  return std::make_unique<InterruptHandler>(InterruptHandler::Parts{
      .run = run.context, .turn = run.turn, .connection = *run.connection, .on_press = [&presses] { ++presses; }});
}

TEST(Interrupts, FirstPressReportsWhetherATurnRuns) {
  OfflineSession idle;
  int presses = 0;
  auto handler = handler_for(idle, presses);
  handler->press();
  EXPECT_THAT(*idle.out.text, HasSubstr("No active turn to interrupt. Press Ctrl+C again to exit."));
  EXPECT_FALSE(idle.stop.is_set());
  EXPECT_EQ(presses, 1);  // a plain prompt waiting for a line hears of it first

  OfflineSession busy;
  auto busy_handler = handler_for(busy, presses);
  busy.turn.started();
  busy_handler->press();
  testing::settle(busy.io);  // the interrupt cannot be sent offline; nothing breaks
  EXPECT_THAT(*busy.out.text, HasSubstr("Interrupt sent. Press Ctrl+C again to exit."));
  EXPECT_FALSE(busy.stop.is_set());
}

// A press that stops what the frontend runs (a /upgrade) is no press for the turn: it says
// nothing of a turn and sends no interrupt.
TEST(Interrupts, APressTheFrontendTakesInterruptsNoTurn) {
  OfflineSession busy;
  int taken = 0;
  InterruptHandler handler(InterruptHandler::Parts{.run = busy.context,
                                                   .turn = busy.turn,
                                                   .connection = *busy.connection,
                                                   .on_press = [] {},
                                                   .take_press = [&taken] { return ++taken > 0; }});
  busy.turn.started();
  handler.press();
  testing::settle(busy.io);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(*busy.out.text, "");
  EXPECT_FALSE(busy.stop.is_set());
}

TEST(DriverHelpers, AttachmentPathsKeepOrderAndTrimOnlyTheCommaList) {
  ParsedArgs args;
  args.attachment = std::vector<std::string>{" a.txt"};
  args.attachments = "b.txt,  ,  c.txt ,";
  EXPECT_EQ(collect_attachment_paths(args), (std::vector<std::string>{" a.txt", "b.txt", "c.txt"}));
  EXPECT_TRUE(collect_attachment_paths(ParsedArgs{}).empty());
}

TEST(DriverHelpers, DebugLineNeverShowsTheToken) {
  RuntimeDefaults cfg;
  cfg.url = "ws://agent.test//";
  cfg.user_id = "alice";
  cfg.token = "tok-secret";
  cfg.thread_id = "t-1";
  cfg.language = "en";
  EXPECT_EQ(console::strip_markup(build_debug_line(cfg)),
            "debug: session_id=t-1  user_id=alice\n  ws_url: ws://agent.test/alice?thread_id=t-1&User_language=en&userToken=\u2026");
  cfg.thread_id.reset();
  cfg.language.reset();
  cfg.user_id.reset();
  EXPECT_EQ(console::strip_markup(build_debug_line(cfg)),
            "debug: session_id=  user_id=\n  ws_url: ws://agent.test/?userToken=\u2026");
}

}  // namespace
}  // namespace vornik::pilotdeck
