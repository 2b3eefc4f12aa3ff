// Classes of incoming agent messages: what ends a turn, what counts as activity of a
// turn and what shows the user something.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// A fixed set of message types; membership is exact text equality.
template <std::size_t N>
struct MessageTypeSet {
  std::array<std::string_view, N> members;

  // A plain loop: it runs several times for every received message.
  constexpr bool contains(std::string_view type) const {
    for (std::string_view member : members)
      if (member.size() == type.size() && member == type) return true;
    return false;
  }
  constexpr auto begin() const { return members.begin(); }
  constexpr auto end() const { return members.end(); }
  constexpr std::size_t size() const { return N; }
};

// Messages that end a turn; never activity, never visible output.
inline constexpr MessageTypeSet<3> TERMINAL_MESSAGE_TYPES{{"complete", "terminated", "_connection_error"}};
// Bookkeeping messages; never activity, never visible output.
inline constexpr MessageTypeSet<3> METADATA_ONLY_MESSAGE_TYPES{{"metadata", "config", "topic_message"}};
// Progress only; never activity, invisible in styled output.
inline constexpr MessageTypeSet<9> PROGRESS_MESSAGE_TYPES{
    {"thinking_commentary", "commentary", "child_step_commentary", "inter_child_text", "agent_thinking",
     "step_discovered", "step_started", "step_progress", "heartbeat"}};
// Names of the agent's question message, all normalised to "ask_message".
inline constexpr MessageTypeSet<3> ASK_MESSAGE_TYPES{{"ask_message", "ask_user_input", "askuserinput"}};
// Names of the collection-plan message, all normalised to "collection_plan".
inline constexpr MessageTypeSet<3> COLLECTION_PLAN_MESSAGE_TYPES{{"collection_plan", "collect_plan", "collect-plan"}};

// The type with its aliases folded: a false value (null, "", 0, false, [] or {}) gives
// "", a non-text value its text form; no trimming, no case folding.
std::string normalize_message_type(const Json& raw_type);

// The "type" of a message as received (null when the member is missing).
const Json& message_type_value(const Json& msg);

// Both throw std::invalid_argument("msg must be a JSON object") for anything but an object.
// `plain_output` does not change the activity result; it is taken for symmetry with the
// visibility rule.
bool message_counts_as_completion_activity(const Json& msg, bool plain_output);
bool message_is_user_visible_output(const Json& msg, bool plain_output);

// The conversation title of a "topic_message": "message", "topic", "title", "name", then the
// same keys under an object "payload"; "" when none gives a non-blank text.
std::string extract_topic_message_title(const Json& message);

}  // namespace vornik::pilotdeck
