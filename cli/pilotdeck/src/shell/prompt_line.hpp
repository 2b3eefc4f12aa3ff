// What the shell's prompt line shows: slash-command completion, placeholder, toolbar, styles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/ports.hpp"
#include "renderer/renderer.hpp"
#include "terminal/line_editor.hpp"

namespace vornik::pilotdeck {

// One completion row; immutable once built.
struct SlashCommandSpec {
  const std::string insert_text;   // what accepting inserts; commands with an argument end in a blank
  const std::string display_text;  // menu label with the argument placeholder
  const std::string description;   // side text
};

// Environment switch of our line editor that keeps it from asking the terminal for the cursor position.
inline constexpr const char* TERMINAL_NO_CPR_ENV = "VORNIK_TERMINAL_NO_CPR";

std::string short_thread_label(const std::optional<std::string>& thread_id, bool hide_session_details);
std::string build_interactive_placeholder();
std::vector<SlashCommandSpec> build_slash_command_specs();
std::string build_interactive_toolbar(const InteractivePromptState& state);
terminal::Fragments build_prompt_message();
terminal::Fragments build_prompt_placeholder_formatted();
terminal::Fragments build_prompt_toolbar_formatted(const InteractivePromptState& state);
terminal::StyleSheet build_prompt_style();

// Unless VORNIK_ENABLE_PROMPT_CPR is truthy, sets VORNIK_TERMINAL_NO_CPR to "1" when it is unset.
void configure_line_editor_runtime();

// The command table as the renderer's help lists it (label = display text).
std::vector<renderer::HelpEntry> build_help_entries();

// Completion rows for the first word of the line (the part before the cursor decides what
// matches). Accepting a row replaces that whole word and nothing after it.
std::vector<terminal::Completion> slash_command_completions(std::string_view line, std::size_t cursor,
                                                             const std::vector<SlashCommandSpec>& specs);

// Everything the line editor needs for one prompt of the shell.
terminal::PromptOptions build_prompt_options(const InteractivePromptState& state);

}  // namespace vornik::pilotdeck
