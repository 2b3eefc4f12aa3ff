/*
 * Settles how one run behaves (prompt shell, non-interactive, plain output, banner, hidden session
 * details, idle finish time) and whether the query settings mark an OpenClaw run on Feishu or
 * Lark. That detection walks the payload recursively, bounded by MAX_JSON_DEPTH, and several
 * choices also read environment variables and terminal capabilities. decide_run_modes gathers
 * every choice into one RunModes. The banner choice takes the non-interactive result, so that
 * result is computed first.
 */
#include "config/run_modes.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include <common/ascii.hpp>
#include <common/json_text.hpp>

#include "config/constants.hpp"
#include "config/errors.hpp"
#include "config/payload.hpp"
#include "platform/env.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace vornik::pilotdeck {
namespace {

// Keys and text values are lowered before they are compared, so {"Platform": "LARK"} matches.
constexpr std::array<std::string_view, 4> kChannelKeys = {"channel", "source_channel", "platform", "source_platform"};
constexpr std::array<std::string_view, 3> kChannelValues = {"feishu", "lark", "openclaw_feishu"};
constexpr std::array<std::string_view, 3> kClientKeys = {"source", "client", "platform_name"};
// A present key with a non-blank text form counts as a thread source already given.
constexpr std::array<std::string_view, 4> kThreadSourceKeys = {"thread_source", "source", "client", "platform_name"};
// Any of these with a non-empty value hides session details.
constexpr std::array<const char*, 6> kPlatformVariables = {"RUNNING_IN_FEISHU", "RUNNING_IN_LARK", "FEISHU_APP_ID",
                                                           "LARK_APP_ID",       "FEISHU_WEBHOOK",  "LARK_WEBHOOK"};

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

// Only a text can equal a word of the lists.
std::optional<std::string> lowered_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return ascii::lower(value.get_ref<const std::string&>());
}

// The root is depth 0, and a value nested deeper than MAX_JSON_DEPTH yields false unread. A text
// matches when it holds "openclaw" together with "feishu", "lark" or "channel", or holds
// "channel:feishu". For example "OpenClaw-Lark" matches, while "lark" alone does not.
bool indicates_openclaw(const Json& payload, int depth) {
  if (depth > MAX_JSON_DEPTH) return false;
  if (payload.is_string()) {
    std::string l = ascii::lower(payload.get_ref<const std::string&>());
    if (l.find("openclaw") != std::string::npos &&
        (l.find("feishu") != std::string::npos || l.find("lark") != std::string::npos ||
         l.find("channel") != std::string::npos)) {
      return true;
    }
    return l.find("channel:feishu") != std::string::npos;
  }
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      std::string key_l = ascii::lower(key);
      auto value_l = lowered_text(value);
      // Keys are never searched as text. A value that fails both pair tests is still searched by
      // recursion, so {"note": "openclaw feishu"} matches.
      if (value_l && one_of(key_l, kChannelKeys) && one_of(std::string_view(*value_l), kChannelValues)) return true;
      if (value_l && one_of(key_l, kClientKeys) && *value_l == "openclaw") return true;
      if (indicates_openclaw(value, depth + 1)) return true;
    }
    return false;
  }
  if (payload.is_array()) {
    for (const auto& item : payload) {
      if (indicates_openclaw(item, depth + 1)) return true;
    }
  }
  return false;
}

// Counts only names starting with FEISHU_ or LARK_ whose value after "=" is non-empty. On Windows
// the name is uppercased before the prefix test.
bool platform_prefix_variable_set() {
#ifdef _WIN32
  char** env = _environ;
#else
  char** env = environ;
#endif
  if (env == nullptr) return false;
  for (char** entry = env; *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(item.substr(0, eq));
#ifdef _WIN32
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
    if ((name.starts_with("FEISHU_") || name.starts_with("LARK_")) && eq + 1 < item.size()) return true;
  }
  return false;
}

}  // namespace

bool config_indicates_openclaw_feishu(const Json& config_payload) { return indicates_openclaw(config_payload, 0); }

Json inject_default_thread_source(Json config_payload) {
  // A null payload becomes an empty object, so it still receives "source".
  if (config_payload.is_null()) config_payload = Json::object();
  if (!config_payload.is_object()) return config_payload;
  for (auto key : kThreadSourceKeys) {
    auto it = config_payload.find(std::string(key));
    if (it == config_payload.end() || is_falsy(*it)) continue;
    // A blank text does not count as a source. For example {"source": "  "} is not falsy, yet it
    // trims to empty, so "source" is overwritten.
    if (!trim(json_text::text_form(*it)).empty()) return config_payload;
  }
  // PILOTDECK_SOURCE, when non-blank, takes the place of both fallbacks.
  std::optional<std::string> configured_source = clean_optional_str(env_text("PILOTDECK_SOURCE"));
  std::string_view fallback =
      config_indicates_openclaw_feishu(config_payload) ? OPENCLAW_THREAD_SOURCE : DEFAULT_THREAD_SOURCE;
  config_payload["source"] = configured_source ? *configured_source : std::string(fallback);
  return config_payload;
}

bool should_hide_session_details(const ParsedArgs& args, const Json& config_payload) {
  if (args.hide_session_details) return true;
  if (is_truthy_env(env_value("PILOTDECK_HIDE_SESSION_DETAILS"))) return true;
  if (config_indicates_openclaw_feishu(config_payload)) return true;
  for (const char* name : kPlatformVariables) {
    auto value = env_value(name);
    if (value && !value->empty()) return true;
  }
  return platform_prefix_variable_set();
}

bool should_use_prompt_shell(const ParsedArgs& args, const TerminalCaps& caps) {
  // The disabling variable wins over --prompt-shell and over the enabling variable.
  if (is_truthy_env(env_value("VORNIK_DISABLE_PROMPT_SHELL"))) return false;
  if (args.prompt_shell) return true;
  if (is_truthy_env(env_value("VORNIK_ENABLE_PROMPT_SHELL"))) return true;
  return caps.stdin_tty && caps.ansi && caps.unicode && caps.line_editor;
}

bool is_one_shot_query(const ParsedArgs& args) { return clean_optional_str(args.query).has_value(); }

bool should_use_non_interactive(const ParsedArgs& args, const TerminalCaps& caps, const Json& config_payload) {
  if (args.non_interactive) return true;
  if (is_one_shot_query(args)) return true;
  if (config_indicates_openclaw_feishu(config_payload)) return true;
  return !caps.stdin_tty;
}

bool should_use_plain_output(const ParsedArgs& args, const TerminalCaps& caps, const Json& config_payload) {
  if (args.plain_output) return true;
  if (config_indicates_openclaw_feishu(config_payload)) return true;
  return !caps.unicode || !caps.stdout_tty;
}

double resolve_idle_finish_seconds(const ParsedArgs& args, bool /*non_interactive*/) {
  // An absent, zero or negative value gives 0.0. For example -3 becomes 0.0.
  if (!args.idle_finish_seconds) return 0.0;
  double value = *args.idle_finish_seconds;
  return value > 0 ? value : 0.0;  // NaN compares false
}

bool should_render_shell_banner(const ParsedArgs& args, bool non_interactive) {
  if (non_interactive) return false;
  return !is_one_shot_query(args);
}

RunModes decide_run_modes(const ParsedArgs& args, const TerminalCaps& caps, const Json& config_payload) {
  RunModes modes;
  modes.use_prompt_shell = should_use_prompt_shell(args, caps);
  modes.non_interactive = should_use_non_interactive(args, caps, config_payload);
  modes.plain_output = should_use_plain_output(args, caps, config_payload);
  // Needs modes.non_interactive, so that line must stay above this one.
  modes.show_shell_banner = should_render_shell_banner(args, modes.non_interactive);
  modes.idle_finish_seconds = resolve_idle_finish_seconds(args, modes.non_interactive);
  modes.hide_session_details = should_hide_session_details(args, config_payload);
  const bool interactive_live_status = caps.ansi && caps.unicode;
  // With no banner, which covers non-interactive runs and one-shot queries, the status line is
  // always on. Otherwise it needs both ANSI and Unicode support.
  modes.base_live_status_enabled = !modes.show_shell_banner ? true : interactive_live_status;
  return modes;
}

}  // namespace vornik::pilotdeck
