// One-line session notices: how the server bound a requested thread, how a resumed
// thread's stored context differs from the request, and the one-shot thread hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornik::wirelet {
struct SessionBindingUpdate;
}

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// Absent unless the thread was asked for explicitly:
// "requested thread <req>, server resumed <active>" (show as a warning),
// "reusing thread <active>", "requested thread <active> started a new session".
std::optional<std::string> build_session_binding_notice(const wirelet::SessionBindingUpdate& binding);

// The resumed context of a "config" message: an object with exactly "thread_id",
// "scenario", "language" and "config_payload" (null where absent), or an empty object
// when the message carries no "config" object.
Json extract_resume_context(const Json& config_message);

// "resumed context differs: " and the differences, or absent. An absent (or empty)
// requested value switches its comparison off; `requested_config` null means absent.
std::optional<std::string> build_resume_drift_notice(const Json& config_message,
                                                     const std::optional<std::string>& requested_scenario,
                                                     const std::optional<std::string>& requested_language,
                                                     const Json& requested_config);

// Canonical text for comparing settings: objects and arrays as JSON with sorted keys at
// every depth (non-ASCII unescaped, numbers as written: 1 and 1.0 differ); other values
// their trimmed text form; absent for null or an empty result.
std::optional<std::string> normalize_compare_value(const Json& value);

// "thread_id=<id> | reuse with --thread-id <id> or /resume <id>"
std::string build_one_shot_thread_hint(std::string_view thread_id);

}  // namespace vornik::pilotdeck
