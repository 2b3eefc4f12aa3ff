// Decoding a message's type once: its kind, its folded name and its classes, for the types
// of the vocabulary and for values a peer should not send.
#include <gtest/gtest.h>

#include "common/message_type.hpp"

namespace vornik::messages {
namespace {

// The type name is matched exactly, so "Agent_Message" stays other, and an alias such as
// "askuserinput" folds to its canonical name. A type that is not a string but a non-zero number or
// an object takes its compact JSON as its name. Zero, false, null, a missing type and a message
// that is not an object all give an empty name. Only the two ending types are terminal, only
// topic_message is metadata_only and only heartbeat is progress.
TEST(MessageType, DecodesKindNameAndClasses) {
  struct Case {
    Json msg;
    Kind kind;
    std::string_view name;
    bool terminal, metadata_only, progress;
  };
  const Case cases[] = {
      {{{"type", "agent_message"}}, Kind::agent_message, "agent_message", false, false, false},
      {{{"type", "askuserinput"}}, Kind::ask, "ask_message", false, false, false},
      {{{"type", "collect-plan"}}, Kind::collection_plan, "collection_plan", false, false, false},
      {{{"type", "_connection_error"}}, Kind::connection_error, "_connection_error", true, false, false},
      {{{"type", "terminated"}}, Kind::terminated, "terminated", true, false, false},
      {{{"type", "topic_message"}}, Kind::topic_message, "topic_message", false, true, false},
      {{{"type", "heartbeat"}}, Kind::heartbeat, "heartbeat", false, false, true},
      {{{"type", "Agent_Message"}}, Kind::other, "Agent_Message", false, false, false},
      {{{"type", 7}}, Kind::other, "7", false, false, false},
      {{{"type", {{"a", 1}}}}, Kind::other, R"({"a":1})", false, false, false},
      {{{"type", 0}}, Kind::other, "", false, false, false},
      {{{"type", false}}, Kind::other, "", false, false, false},
      {{{"type", nullptr}}, Kind::other, "", false, false, false},
      {Json::object(), Kind::other, "", false, false, false},
      {Json::array({"agent_message"}), Kind::other, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.dump());
    const MessageType type = MessageType::of(c.msg);
    EXPECT_EQ(type.kind(), c.kind);
    EXPECT_EQ(type.name(), c.name);
    EXPECT_EQ(type.terminal(), c.terminal);
    EXPECT_EQ(type.metadata_only(), c.metadata_only);
    EXPECT_EQ(type.progress(), c.progress);
  }
}

// A name made from a number is built text, so it has to stay readable after the object it was
// decoded into is gone.
TEST(MessageType, TheTextOfANonTextTypeTravelsWithACopy) {
  MessageType copy;
  {
    const Json msg = {{"type", 1234567890123456789LL}};
    MessageType decoded = MessageType::of(msg);
    // The copy is taken before the move, so it does not depend on what a moved-from object holds.
    copy = decoded;
    MessageType moved = std::move(decoded);
    EXPECT_EQ(moved.name(), "1234567890123456789");
  }
  // msg, decoded and moved are destroyed by now, so copy has to own its name.
  EXPECT_EQ(copy.name(), "1234567890123456789");
}

}  // namespace
}  // namespace vornik::messages
