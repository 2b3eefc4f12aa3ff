// The older session driver: one session with a plain line shell that handles its own slash
// commands. No command line reaches it; it is kept buildable and tested, and sends its
// turns through the same Turn as the live driver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/build_settings.hpp"
#include "config/cli_args.hpp"
#include "console/console.hpp"
#include "driver/session.hpp"

namespace vornik::pilotdeck {

inline constexpr std::string_view PURCHASE_PAGE_URL = build::PURCHASE_PAGE_URL;

// "[dim]Need more credits? Visit <url> to purchase additional usage.[/dim]"
void print_purchase_credit_hint(console::Console& console, std::string_view url = PURCHASE_PAGE_URL);

// One line of the older shell: a command word matches the whole line, or (for commands
// with an argument) the word, one U+0020 blank and a non-empty rest. Anything else is a query.
enum class LegacyCommand { query, quit, help, upgrade, thread, thinking, clear, interrupt, new_thread, resume, attach,
                           attachments, detach };
struct LegacyLine {
  LegacyCommand command = LegacyCommand::query;
  std::string argument;  // trimmed
};
LegacyLine parse_legacy_shell_line(std::string_view trimmed_line);

// Runs one whole session; gives the exit status (0 or 1). Settings failures pass on.
boost::asio::awaitable<int> run_cli_legacy_unused(ParsedArgs args, DriverServices services);

}  // namespace vornik::pilotdeck
