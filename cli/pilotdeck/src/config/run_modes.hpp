// Detection of the outside agent host and the choice of run modes.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/cli_args.hpp"

namespace vornik::pilotdeck {

using Json = nlohmann::ordered_json;

// True when the payload (any JSON value; null is absent) marks an OpenClaw run on
// Feishu or Lark. Levels deeper than MAX_JSON_DEPTH are not searched.
bool config_indicates_openclaw_feishu(const Json& config_payload);

// Writes "source" unless the payload already names a thread source; null becomes a
// new object; a value that is not an object comes back unchanged.
Json inject_default_thread_source(Json config_payload);

bool should_hide_session_details(const ParsedArgs& args, const Json& config_payload = nullptr);
bool should_use_prompt_shell(const ParsedArgs& args);
bool is_one_shot_query(const ParsedArgs& args);
bool should_use_non_interactive(const ParsedArgs& args, const Json& config_payload = nullptr);
bool should_use_plain_output(const ParsedArgs& args, const Json& config_payload = nullptr);
// `--idle-finish-seconds` when above zero, else 0.0.
double resolve_idle_finish_seconds(const ParsedArgs& args, bool non_interactive);

// Whether the terminal layer's line editor can be loaded (and set up its run-time
// switches). Asked only after the three terminal checks passed. The terminal layer
// installs its own; until then the line editor counts as available.
using LineEditorLoader = std::function<bool()>;
void set_line_editor_loader(LineEditorLoader loader);
bool load_line_editor_components();

}  // namespace vornik::pilotdeck
