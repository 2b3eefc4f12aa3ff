/*
 * Builds one-line notices about a session from the server's binding update and from a resumed
 * thread's "config" message. extract_resume_context pulls the thread id, scenario, language and
 * effective settings out of that message. build_resume_drift_notice then compares them with what
 * was requested, using normalize_compare_value for the settings, and joins the differences into
 * one line. The helpers treat a missing member like a false value, and they give objects a
 * sorted-key form so that member order never counts as a difference. No state is kept between
 * calls.
 */
#include "runtime/notices.hpp"

#include <vector>

#include <common/ascii.hpp>
#include <common/json_truth.hpp>
#include <common/show_controls.hpp>
#include <wirelet/types.hpp>

#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

namespace {

// A missing member counts as absent too.
bool false_like(const Json* v) { return !v || json_truth::is_falsy(*v); }

// Gives nullptr for a non-object or a missing key, so lookups can be chained on any JSON value
// without checking its type first.
const Json* get(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// nlohmann::json keeps object members in a sorted map, which gives sorted keys at every depth.
nlohmann::json sorted(const Json& v) {
  // Copies an ordered_json into nlohmann::json at every depth, so {"b":1,"a":2} and {"a":2,"b":1}
  // both come out as {"a":2,"b":1}.
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  // Scalars keep their JSON type, so 1 and 1.0 still dump differently.
  return nlohmann::json(v);
}

// Every key of the resume context is set this way, so an absent source still gives the key, with
// null.
Json value_or_null(const Json* v) { return v ? *v : Json(); }

}  // namespace

// An override is tested before is_new, so a server that resumed another thread is reported even
// for a new session; an unknown is_new gives no notice. Example: requested "t1", active "t2",
// overridden gives "requested thread t1, server resumed t2".
std::optional<std::string> build_session_binding_notice(const wirelet::SessionBindingUpdate& binding) {
  if (!binding.explicit_thread_id || !binding.requested_thread_id || binding.requested_thread_id->empty())
    return std::nullopt;
  if (binding.server_overrode_requested_thread)
    return "requested thread " + *binding.requested_thread_id + ", server resumed " + binding.active_thread_id;
  if (!binding.is_new) return std::nullopt;
  if (*binding.is_new) return "requested thread " + binding.active_thread_id + " started a new session";
  return "reusing thread " + binding.active_thread_id;
}

Json extract_resume_context(const Json& config_message) {
  const Json* payload = get(config_message, "config");
  // The empty object tells build_resume_drift_notice there is nothing to compare.
  if (!payload || !payload->is_object()) return Json::object();
  const Json* nested = get(*payload, "config");
  // The inner "config" replaces the payload only when it is a non-empty object;
  // {"scenario":"x","config":{}} keeps the outer payload as the effective settings.
  const Json& effective = (nested && nested->is_object() && !nested->empty()) ? *nested : *payload;

  Json context = Json::object();
  const Json* thread_id = get(*payload, "thread_id");
  // A false-like payload thread_id ("", 0, null or missing) falls back to the message's top-level
  // thread_id.
  context["thread_id"] = false_like(thread_id) ? value_or_null(get(config_message, "thread_id")) : *thread_id;
  const Json* scenario = get(*payload, "scenario");
  context["scenario"] = false_like(scenario) ? value_or_null(get(effective, "scenario")) : *scenario;
  const Json* candidates[] = {get(*payload, "user_language"), get(*payload, "language"),
                              get(effective, "user_language"), get(effective, "language")};
  // When all four candidates are false-like, the effective "language" is kept as it is (for
  // example "" or null) rather than dropped.
  Json language = value_or_null(candidates[3]);
  // The first candidate that is not false-like wins: payload user_language, payload language, then
  // the same two keys in the effective settings.
  for (const Json* c : candidates) {
    if (!false_like(c)) {
      language = *c;
      break;
    }
  }
  context["language"] = language;
  context["config_payload"] = effective;
  return context;
}

std::optional<std::string> normalize_compare_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // Serialises without ASCII escaping, and replaces invalid UTF-8 instead of throwing.
  if (value.is_object() || value.is_array())
    return sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // For scalars, a whitespace-only string becomes absent, the same as null.
  std::string text = ascii::trim(shown_text::of(value));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> build_resume_drift_notice(const Json& config_message,
                                                     const std::optional<std::string>& requested_scenario,
                                                     const std::optional<std::string>& requested_language,
                                                     const Json& requested_config) {
  Json context = extract_resume_context(config_message);
  // No config object means no notice, whatever was requested.
  if (context.empty()) return std::nullopt;
  const Json& actual_scenario = context["scenario"];
  const Json& actual_language = context["language"];
  const Json& actual_config = context["config_payload"];

  // A value of another JSON type never equals the requested text.
  auto differs = [](const Json& actual, const std::string& requested) {
    return !actual.is_string() || actual.get_ref<const std::string&>() != requested;
  };
  std::vector<std::string> differences;
  // A scenario the server reports as false-like never counts as a difference, so only a real,
  // different value is named.
  if (requested_scenario && !requested_scenario->empty() && !false_like(&actual_scenario) &&
      differs(actual_scenario, *requested_scenario)) {
    differences.push_back("scenario=" + shown_text::of(actual_scenario) + " (requested " + *requested_scenario + ")");
  }
  if (requested_language && !requested_language->empty() && !false_like(&actual_language) &&
      differs(actual_language, *requested_language)) {
    differences.push_back("language=" + shown_text::of(actual_language) + " (requested " + *requested_language + ")");
  }
  // A non-null request against a null actual config differs (text against absent). {"a":1,"b":2}
  // against {"b":2,"a":1} gives equal texts and no difference.
  if (!requested_config.is_null() && normalize_compare_value(actual_config) != normalize_compare_value(requested_config)) {
    differences.push_back("config differs from the request");
  }
  if (differences.empty()) return std::nullopt;
  // Example: "resumed context differs: scenario=x (requested y), config differs from the request";
  // the order is always scenario, language, config.
  std::string notice = "resumed context differs: ";
  for (std::size_t i = 0; i < differences.size(); ++i) {
    if (i) notice += ", ";
    notice += differences[i];
  }
  return notice;
}

std::string build_one_shot_thread_hint(std::string_view thread_id) {
  // The id is the server's text: one line, nothing that moves or reorders what follows.
  const std::string id = text::show_controls(thread_id);
  return "thread_id=" + id + " | reuse with --thread-id " + id + " or /resume " + id;
}

}  // namespace vornik::pilotdeck
