// The interactive shell's slash commands as offered for completion and listed by help.
#pragma once

#include <array>
#include <string_view>

namespace vornik::renderer {

struct SlashCommandSpec {
  std::string_view insert_text;   // what a chosen completion inserts (a trailing blank when an argument follows)
  std::string_view display_text;  // the menu label, with the argument placeholder
  std::string_view description;   // the menu's side text and the help text
};

// In completion-menu order. "/quit" and the bare "/" are commands too but have no row.
inline constexpr std::array<SlashCommandSpec, 12> SLASH_COMMAND_SPECS{{
    {"/help", "/help", "show available commands"},
    {"/new", "/new", "open a fresh session"},
    {"/resume ", "/resume <thread_id>", "resume a specific thread"},
    {"/thread", "/thread", "show current thread id"},
    {"/attach ", "/attach <path>", "queue a local attachment"},
    {"/attachments", "/attachments", "list queued attachments"},
    {"/detach ", "/detach <index|all>", "remove queued attachments"},
    {"/clear", "/clear", "clear terminal output"},
    {"/interrupt", "/interrupt", "interrupt the running turn"},
    {"/upgrade", "/upgrade", "upgrade the CLI"},
    {"/thinking", "/thinking", "list cached thinking blocks"},
    {"/exit", "/exit", "exit the shell"},
}};

}  // namespace vornik::renderer
