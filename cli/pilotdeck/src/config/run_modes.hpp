// Detection of the outside agent host and the choice of run modes.
#pragma once

#include <nlohmann/json.hpp>

#include "config/cli_args.hpp"
#include "platform/terminal_caps.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// True when the payload (any JSON value; null is absent) marks an OpenClaw run on
// Feishu or Lark. Levels deeper than MAX_JSON_DEPTH are not searched.
bool config_indicates_openclaw_feishu(const Json& config_payload);

// Writes "source" unless the payload already names a thread source; null becomes a
// new object; a value that is not an object comes back unchanged.
Json inject_default_thread_source(Json config_payload);

bool should_hide_session_details(const ParsedArgs& args, const Json& config_payload = nullptr);
bool should_use_prompt_shell(const ParsedArgs& args, const TerminalCaps& caps);
bool is_one_shot_query(const ParsedArgs& args);
bool should_use_non_interactive(const ParsedArgs& args, const TerminalCaps& caps, const Json& config_payload = nullptr);
bool should_use_plain_output(const ParsedArgs& args, const TerminalCaps& caps, const Json& config_payload = nullptr);
// `--idle-finish-seconds` when above zero, else 0.0.
double resolve_idle_finish_seconds(const ParsedArgs& args, bool non_interactive);
// True exactly when the run is interactive and no non-blank --query was given.
bool should_render_shell_banner(const ParsedArgs& args, bool non_interactive);

// The modes of one run, settled once the query settings are known.
struct RunModes {
  bool use_prompt_shell = false;
  bool non_interactive = false;
  bool plain_output = false;
  bool show_shell_banner = false;
  bool hide_session_details = false;
  double idle_finish_seconds = 0.0;
  // The animated status line outside a history replay.
  bool base_live_status_enabled = true;
};
RunModes decide_run_modes(const ParsedArgs& args, const TerminalCaps& caps, const Json& config_payload);

}  // namespace vornik::pilotdeck
