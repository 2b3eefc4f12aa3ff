#include "runtime/self_upgrade.hpp"

#include <stdexcept>
#include <system_error>

#include <common/ascii.hpp>
#include <common/net/url.hpp>

#include "config/build_settings.hpp"
#include "config/constants.hpp"
#include "platform/child_process.hpp"

namespace vornik::pilotdeck {

namespace {

constexpr std::string_view INSTALL_FAILED = "package installation failed";

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

std::vector<std::string> build_self_upgrade_command(std::string_view wheel_server_url) {
  std::vector<std::string> cmd = split_words(build::INSTALLER_PREFIX);
  for (const char* word : {"--upgrade", "--no-cache-dir", "--no-index", "--find-links"}) cmd.emplace_back(word);
  cmd.emplace_back(wheel_server_url);
  cmd.emplace_back(PACKAGE_NAME);
  return cmd;
}

void self_upgrade(std::string_view wheel_server_url, console::Console& console, double time_limit_seconds) {
  std::vector<std::string> command = build_self_upgrade_command(wheel_server_url);
  console.print("[cyan]Upgrading " + std::string(PACKAGE_NAME) + " from[/cyan] [bold]" +
                console::escape_markup(net::mask_user_info(wheel_server_url)) + "[/bold]");
  ChildOptions options;
  options.time_limit_seconds = time_limit_seconds;
  options.own_process_group = true;  // a time-out ends the installer and everything it started
  ChildResult result = run_child(command, options);
  if (!result.started)
    throw std::system_error(result.start_error, std::generic_category(),
                            "cannot start the package installer " + command.front());
  if (result.timed_out) {
    throw std::runtime_error("package installation timed out after " +
                             std::to_string(static_cast<long long>(time_limit_seconds)) + " seconds");
  }
  bool ok = result.exited && result.exit_status == 0;
  if (!ok) {
    std::string detail = ascii::trim(result.err);
    if (detail.empty()) detail = ascii::trim(result.out);
    if (detail.empty()) detail = INSTALL_FAILED;
    throw std::runtime_error(detail);
  }
  console.print("[bold green]Upgrade complete.[/bold green]");
  console.print("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace vornik::pilotdeck
