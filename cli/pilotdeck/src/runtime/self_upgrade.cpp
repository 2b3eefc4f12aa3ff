/*
 * Upgrades this program by running the package installer as a child process against a wheel
 * server. build_self_upgrade_command turns the build's installer prefix into an argument vector.
 * self_upgrade prints the masked address, runs the command with a time limit and a stop
 * descriptor, and maps the outcome to an exception, checking stop, start failure, time-out and bad
 * exit in that order. installer_failure_detail picks the text of a failed exit and hides the
 * address's credentials in it.
 */
#include "runtime/self_upgrade.hpp"

#include <stdexcept>
#include <system_error>

#include <common/ascii.hpp>
#include <common/net/url.hpp>
#include <common/secret_mask.hpp>

#include "config/build_settings.hpp"
#include "config/constants.hpp"
#include "platform/child_process.hpp"

namespace vornik::pilotdeck {

namespace {

// Used only when the installer printed nothing but blanks.
constexpr std::string_view INSTALL_FAILED = "package installation failed";

// Splits on spaces only: runs of spaces collapse, tabs stay inside words and quotes are not
// understood, so "python3  -m pip" gives ["python3","-m","pip"].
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

// The installer's "ERROR:" lines, trimmed, the first few.
std::vector<std::string> error_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Scanning stops as soon as the limit is reached; lines are trimmed before the prefix test, so
  // an indented "  ERROR: x" still counts.
  while (start < text.size() && lines.size() < MAX_INSTALLER_ERROR_LINES) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = ascii::trim(text.substr(start, end - start));
    if (line.starts_with("ERROR:")) lines.push_back(std::move(line));
    // Steps past the newline; a last line without one ends at the text's end.
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string installer_failure_detail(std::string_view err, std::string_view out, std::string_view wheel_server_url) {
  std::string detail;
  // Error output is searched first, and standard output only when it has no "ERROR:" lines, so
  // lines from the two streams are never mixed.
  for (std::string_view source : {err, out}) {
    for (const std::string& line : error_lines(source)) {
      if (!detail.empty()) detail += '\n';
      detail += line;
    }
    if (!detail.empty()) break;
  }
  if (detail.empty()) detail = ascii::trim(err);
  if (detail.empty()) detail = ascii::trim(out);
  if (detail.empty()) detail = INSTALL_FAILED;
  // The address as the "Upgrading" line shows it: its whole user-info part hidden, however
  // short. The password alone too, as every other echo of an address hides it.
  detail = text::mask_secret(detail, net::user_info(wheel_server_url), 1);
  return text::mask_secret(detail, net::user_info_password(wheel_server_url));
}

std::vector<std::string> build_self_upgrade_command(std::string_view wheel_server_url) {
  std::vector<std::string> cmd = split_words(build::INSTALLER_PREFIX);
  // With --no-index the installer looks only at the --find-links address, the wheel server.
  for (const char* word : {"--upgrade", "--no-cache-dir", "--no-index", "--find-links"}) cmd.emplace_back(word);
  // The address goes to the installer with its credentials; only the printed forms are masked.
  cmd.emplace_back(wheel_server_url);
  cmd.emplace_back(PACKAGE_NAME);
  return cmd;
}

void self_upgrade(std::string_view wheel_server_url, console::Console& console, double time_limit_seconds,
                  int stop_fd) {
  std::vector<std::string> command = build_self_upgrade_command(wheel_server_url);
  console.print("[cyan]Upgrading " + std::string(PACKAGE_NAME) + " from[/cyan] [bold]" +
                console::escape_markup(net::mask_user_info(wheel_server_url)) + "[/bold]");
  ChildOptions options;
  options.time_limit_seconds = time_limit_seconds;
  options.own_process_group = true;  // a time-out ends the installer and everything it started
  options.stop_fd = stop_fd;
  ChildResult result = run_child(command, options);
  // The stop is tested first, so an interrupted run is reported as UpgradeInterrupted even if the
  // installer also failed or ran out of time.
  if (result.stopped) throw UpgradeInterrupted();
  if (!result.started)
    throw std::system_error(result.start_error, std::generic_category(),
                            "cannot start the package installer " + command.front());
  if (result.timed_out) {
    // The limit is truncated: 600.9 is shown as "600 seconds".
    throw std::runtime_error("package installation timed out after " +
                             std::to_string(static_cast<long long>(time_limit_seconds)) + " seconds");
  }
  // Anything but a normal exit with status 0 is a failure, and its detail comes from the captured
  // output.
  bool ok = result.exited && result.exit_status == 0;
  if (!ok) throw std::runtime_error(installer_failure_detail(result.err, result.out, wheel_server_url));
  console.print("[bold green]Upgrade complete.[/bold green]");
  console.print("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace vornik::pilotdeck
