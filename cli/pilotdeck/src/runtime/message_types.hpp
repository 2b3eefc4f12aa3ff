// Classes of incoming agent messages: what ends a turn, what counts as activity of a
// turn and what shows the user something.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "common/message_type.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

template <std::size_t N>
using MessageTypeSet = messages::TypeSet<N>;

// The message vocabulary's sets (kept with the decoding of a message's type, which the
// renderer shares).
inline constexpr const auto& TERMINAL_MESSAGE_TYPES = messages::TERMINAL_TYPES;
inline constexpr const auto& METADATA_ONLY_MESSAGE_TYPES = messages::METADATA_ONLY_TYPES;
inline constexpr const auto& PROGRESS_MESSAGE_TYPES = messages::PROGRESS_TYPES;
inline constexpr const auto& ASK_MESSAGE_TYPES = messages::ASK_TYPES;
inline constexpr const auto& COLLECTION_PLAN_MESSAGE_TYPES = messages::COLLECTION_PLAN_TYPES;

// The type with its aliases folded: a false value (null, "", 0, false, [] or {}) gives
// "", a non-text value its compact JSON; no trimming, no case folding.
std::string normalize_message_type(const Json& raw_type);

// The "type" of a message as received (null when the member is missing).
const Json& message_type_value(const Json& msg);

// Both throw std::invalid_argument("msg must be a JSON object") for anything but an object.
// `plain_output` does not change the activity result; it is taken for symmetry with the
// visibility rule.
bool message_counts_as_completion_activity(const Json& msg, bool plain_output);
bool message_is_user_visible_output(const Json& msg, bool plain_output);
// The same for a message whose type is decoded already (`type` must belong to `msg`).
bool message_counts_as_completion_activity(const messages::MessageType& type);
bool message_is_user_visible_output(const Json& msg, const messages::MessageType& type, bool plain_output);

// The conversation title of a "topic_message": "message", "topic", "title", "name", then the
// same keys under an object "payload"; "" when none gives a non-blank text.
std::string extract_topic_message_title(const Json& message);

}  // namespace vornik::pilotdeck
