#include "runtime/message_types.hpp"

#include <stdexcept>

#include <common/json_truth.hpp>

#include "platform/text_form.hpp"

namespace vornik::pilotdeck {

namespace {

using json_truth::is_falsy;

// The text form of a non-text value, as the agent's other tools print it.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void require_object(const Json& msg) {
  if (!msg.is_object()) throw std::invalid_argument("msg must be a JSON object");
}

const Json NULL_JSON;

}  // namespace

namespace {

// The normalised type without a copy where the raw type is already text, as it is for
// nearly every message; `scratch` holds the text form of any other value.
std::string_view normalized_type(const Json& raw_type, std::string& scratch) {
  if (is_falsy(raw_type)) return {};
  std::string_view type;
  if (raw_type.is_string()) {
    type = raw_type.get_ref<const std::string&>();
  } else {
    scratch = text_of(raw_type);
    type = scratch;
  }
  if (ASK_MESSAGE_TYPES.contains(type)) return "ask_message";
  if (COLLECTION_PLAN_MESSAGE_TYPES.contains(type)) return "collection_plan";
  return type;
}

}  // namespace

std::string normalize_message_type(const Json& raw_type) {
  std::string scratch;
  return std::string(normalized_type(raw_type, scratch));
}

const Json& message_type_value(const Json& msg) {
  if (!msg.is_object()) return NULL_JSON;
  auto it = msg.find("type");
  return it == msg.end() ? NULL_JSON : *it;
}

bool message_counts_as_completion_activity(const Json& msg, bool /*plain_output*/) {
  require_object(msg);
  std::string scratch;
  const std::string_view type = normalized_type(message_type_value(msg), scratch);
  return !TERMINAL_MESSAGE_TYPES.contains(type) && !METADATA_ONLY_MESSAGE_TYPES.contains(type) &&
         !PROGRESS_MESSAGE_TYPES.contains(type);
}

bool message_is_user_visible_output(const Json& msg, bool plain_output) {
  require_object(msg);
  std::string scratch;
  const std::string_view type = normalized_type(message_type_value(msg), scratch);
  if (TERMINAL_MESSAGE_TYPES.contains(type) || METADATA_ONLY_MESSAGE_TYPES.contains(type)) return false;
  if (!plain_output) return !PROGRESS_MESSAGE_TYPES.contains(type);
  if (type == "agent_message" || type == "file_monitor") return true;
  if (type == "commentary" || type == "child_step_commentary" || type == "inter_child_text") {
    auto it = msg.find("phase");
    if (it == msg.end() || is_falsy(*it)) return false;
    return it->is_string() ? it->get_ref<const std::string&>() == "complete" : text_of(*it) == "complete";
  }
  return false;
}

namespace {

std::string title_from(const Json& object) {
  static constexpr const char* keys[] = {"message", "topic", "title", "name"};
  for (const char* key : keys) {
    std::string text = text_form::trim(text_form::member_text(object, key));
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
    if (it != message.end() && it->is_object()) return title_from(*it);
  }
  return {};
}

}  // namespace vornik::pilotdeck
