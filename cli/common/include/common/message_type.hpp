// The type of an incoming agent message, decoded once when the message is handled and
// carried with it to every reader (turn bookkeeping, replay, rendering).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/json_truth.hpp"

namespace vornik::messages {

using Json = nlohmann::ordered_json;

// A fixed set of message types; membership is exact text equality.
template <std::size_t N>
struct TypeSet {
  std::array<std::string_view, N> members;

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
inline constexpr TypeSet<3> TERMINAL_TYPES{{"complete", "terminated", "_connection_error"}};
// Bookkeeping messages; never activity, never visible output.
inline constexpr TypeSet<3> METADATA_ONLY_TYPES{{"metadata", "config", "topic_message"}};
// Progress only; never activity, invisible in styled output.
inline constexpr TypeSet<9> PROGRESS_TYPES{{"thinking_commentary", "commentary", "child_step_commentary",
                                            "inter_child_text", "agent_thinking", "step_discovered", "step_started",
                                            "step_progress", "heartbeat"}};
// Names of the agent's question message, all read as "ask_message".
inline constexpr TypeSet<3> ASK_TYPES{{"ask_message", "ask_user_input", "askuserinput"}};
// Names of the collection-plan message, all read as "collection_plan".
inline constexpr TypeSet<3> COLLECTION_PLAN_TYPES{{"collection_plan", "collect_plan", "collect-plan"}};

// What the program does with a message; `other` for every type it has no handling of.
enum class Kind : std::uint8_t {
  other,
  agent_message,
  agent_thinking,
  thinking_commentary,
  commentary,
  child_step_commentary,
  inter_child_text,
  step_discovered,
  step_started,
  step_progress,
  heartbeat,
  ask,
  collection_plan,
  file_monitor,
  error,
  topic_message,
  raw,  // the client's record of a frame that is not JSON
  metadata,
  config,
  resume_complete,
  turn_state,
  complete,
  terminated,
  connection_error,  // the client's record of a lost connection
};

namespace detail {

enum TypeFlag : std::uint8_t { TERMINAL = 1, METADATA_ONLY = 2, PROGRESS = 4 };

struct NamedType {
  std::string_view name;
  Kind kind;
  std::uint8_t flags = 0;
};

constexpr std::uint8_t type_flags(std::string_view n) {
  return static_cast<std::uint8_t>((TERMINAL_TYPES.contains(n) ? TERMINAL : 0) |
                                   (METADATA_ONLY_TYPES.contains(n) ? METADATA_ONLY : 0) |
                                   (PROGRESS_TYPES.contains(n) ? PROGRESS : 0));
}

// Every type with handling of its own and its flags, worked out at compile time: a message
// of the stream's commonest type is told apart by the first entry.
inline constexpr auto NAMED_TYPES = [] {
  std::array<NamedType, 21> named{{
      {"agent_message", Kind::agent_message},
      {"agent_thinking", Kind::agent_thinking},
      {"thinking_commentary", Kind::thinking_commentary},
      {"commentary", Kind::commentary},
      {"child_step_commentary", Kind::child_step_commentary},
      {"inter_child_text", Kind::inter_child_text},
      {"step_discovered", Kind::step_discovered},
      {"step_started", Kind::step_started},
      {"step_progress", Kind::step_progress},
      {"heartbeat", Kind::heartbeat},
      {"file_monitor", Kind::file_monitor},
      {"error", Kind::error},
      {"topic_message", Kind::topic_message},
      {"_raw", Kind::raw},
      {"metadata", Kind::metadata},
      {"config", Kind::config},
      {"resume_complete", Kind::resume_complete},
      {"turn_state", Kind::turn_state},
      {"complete", Kind::complete},
      {"terminated", Kind::terminated},
      {"_connection_error", Kind::connection_error},
  }};
  for (auto& entry : named) entry.flags = type_flags(entry.name);
  return named;
}();

}  // namespace detail

class MessageType {
 public:
  MessageType() = default;

  // The "type" of `msg`: a false-like value (or none) reads as "", any other non-text value
  // as its compact JSON; the aliases of the question and collection-plan messages are folded.
  // The name may point into `msg`: the result must not outlive it.
  static MessageType of(const Json& msg) {
    if (!msg.is_object()) return {};
    auto it = msg.find("type");
    return it == msg.end() ? MessageType() : from_value(*it);
  }

  // The same for a type value on its own.
  static MessageType from_value(const Json& raw) {
    MessageType type;
    if (json_truth::is_falsy(raw)) return type;
    if (raw.is_string()) {
      type.name_ = raw.get_ref<const std::string&>();
    } else {
      type.text_ = json_text::text_form(raw);
      type.owned_ = true;
    }
    type.classify();
    return type;
  }

  Kind kind() const { return kind_; }
  // The type with its aliases folded; "" when the message has none.
  std::string_view name() const { return owned_ ? std::string_view(text_) : name_; }
  bool empty() const { return name().empty(); }

  bool terminal() const { return (flags_ & detail::TERMINAL) != 0; }
  bool metadata_only() const { return (flags_ & detail::METADATA_ONLY) != 0; }
  bool progress() const { return (flags_ & detail::PROGRESS) != 0; }
  bool thinking() const { return kind_ == Kind::agent_thinking || kind_ == Kind::thinking_commentary; }
  bool commentary() const {
    return kind_ == Kind::commentary || kind_ == Kind::child_step_commentary || kind_ == Kind::inter_child_text;
  }

 private:
  void classify() {
    std::string_view n = name();
    for (const auto& entry : detail::NAMED_TYPES) {
      if (entry.name.size() == n.size() && entry.name == n) {
        kind_ = entry.kind;
        flags_ = entry.flags;
        return;
      }
    }
    if (ASK_TYPES.contains(n)) {
      name_ = "ask_message";
      owned_ = false;
      kind_ = Kind::ask;
    } else if (COLLECTION_PLAN_TYPES.contains(n)) {
      name_ = "collection_plan";
      owned_ = false;
      kind_ = Kind::collection_plan;
    }
  }

  Kind kind_ = Kind::other;
  std::uint8_t flags_ = 0;
  bool owned_ = false;
  std::string_view name_;
  std::string text_;  // the text form of a type that is not text
};

}  // namespace vornik::messages
