/*
 * Classifies JSON messages by their type: whether one counts as completion activity and whether it
 * is shown, where plain output shows only agent messages, file-monitor messages and completed
 * commentary. The Json overloads reject non-objects, then delegate to the MessageType overloads.
 * It also extracts a title from a message or its payload.
 */
#include "runtime/message_types.hpp"

#include <stdexcept>

#include <common/json_truth.hpp>

#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

namespace {

using json_truth::is_falsy;

void require_object(const Json& msg) {
  if (!msg.is_object()) throw std::invalid_argument("msg must be a JSON object");
}

// A static null lets message_type_value return a reference when the type is missing.
const Json NULL_JSON;

}  // namespace

std::string normalize_message_type(const Json& raw_type) {
  return std::string(messages::MessageType::from_value(raw_type).name());
}

const Json& message_type_value(const Json& msg) {
  if (!msg.is_object()) return NULL_JSON;
  auto it = msg.find("type");
  return it == msg.end() ? NULL_JSON : *it;
}

bool message_counts_as_completion_activity(const Json& msg, bool /*plain_output*/) {
  require_object(msg);
  return message_counts_as_completion_activity(messages::MessageType::of(msg));
}

bool message_is_user_visible_output(const Json& msg, bool plain_output) {
  require_object(msg);
  return message_is_user_visible_output(msg, messages::MessageType::of(msg), plain_output);
}

bool message_counts_as_completion_activity(const messages::MessageType& type) {
  return !type.terminal() && !type.metadata_only() && !type.progress();
}

bool message_is_user_visible_output(const Json& msg, const messages::MessageType& type, bool plain_output) {
  if (type.terminal() || type.metadata_only()) return false;
  // Outside plain output, every message that is not terminal, metadata-only or progress is
  // visible.
  if (!plain_output) return !type.progress();
  if (type.kind() == messages::Kind::agent_message || type.kind() == messages::Kind::file_monitor) return true;
  if (type.commentary()) {
    auto it = msg.find("phase");
    if (it == msg.end() || is_falsy(*it)) return false;
    // A non-string phase is compared by its shown text, so only a value shown as "complete"
    // qualifies.
    return it->is_string() ? it->get_ref<const std::string&>() == "complete" : shown_text::of(*it) == "complete";
  }
  return false;
}

namespace {

std::string title_from(const Json& object) {
  // Keys are tried in order and the first non-blank trimmed text wins: an empty "message" and
  // "topic": "Build" give "Build".
  static constexpr const char* keys[] = {"message", "topic", "title", "name"};
  for (const char* key : keys) {
    std::string text = shown_text::trim(shown_text::member_text(object, key));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

std::string extract_topic_message_title(const Json& message) {
  std::string title = title_from(message);
  if (!title.empty()) return title;
  if (message.is_object()) {
    auto it = message.find("payload");
    // The payload is read only when the top level gave nothing; a non-object payload gives "".
    if (it != message.end() && it->is_object()) return title_from(*it);
  }
  return {};
}

}  // namespace vornik::pilotdeck
