// Start-up checks and the classification of failures into user-facing error reports.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <common/text.hpp>

namespace vornik::pilotdeck {

struct RuntimeDefaults;

inline constexpr std::string_view CATEGORY_CONFIG = "config";
inline constexpr std::string_view CATEGORY_AUTH = "auth";
inline constexpr std::string_view CATEGORY_NETWORK = "network";

// Raised when the CLI invocation contract is invalid before connect.
class CliInvocationError : public std::runtime_error {
 public:
  CliInvocationError(std::string category, std::string summary, std::string hint,
                     std::optional<std::string> detail = std::nullopt);

  const std::string& category() const { return category_; }
  const std::string& summary() const { return summary_; }
  const std::string& hint() const { return hint_; }
  const std::optional<std::string>& detail() const { return detail_; }

 private:
  std::string category_;
  std::string summary_;
  std::string hint_;
  std::optional<std::string> detail_;
};

// User-facing error summary for startup and connect failures.
struct CliErrorInfo {
  std::string category;
  std::string summary;
  std::string hint;
  std::optional<std::string> detail;

  bool operator==(const CliErrorInfo&) const = default;
};

// The value of an environment variable (a .env entry included) whose text is sent to the
// services: CliInvocationError naming the variable when it is not UTF-8.
std::optional<std::string> env_text(const char* name);

// Checks, in order: endpoint, identity (user id or token), token.
void validate_runtime_contract(const RuntimeDefaults& cfg);

bool looks_like_auth_error(std::string_view detail);
bool looks_like_network_error(std::string_view detail);

// The hint and detail are returned whole: mask the run's secrets, then bound them, before
// they are shown (report_error does both).
CliErrorInfo classify_cli_error(const std::exception& exc, bool during_connect = false);
// For a caught exception of any type (a non-standard one is classified by the text "unknown error").
CliErrorInfo classify_cli_error(std::exception_ptr exc, bool during_connect = false);

// Outside text quoted in a report, cut to at most `max_bytes` on a character boundary
// ("…" marks the cut): a peer must not be able to flood the terminal through an error.
inline constexpr std::size_t MAX_REPORTED_TEXT = 2000;
inline std::string bounded_text(std::string_view outside, std::size_t max_bytes = MAX_REPORTED_TEXT) {
  return text::bounded(outside, max_bytes);
}

// The text of a failure: its message, or the name of its kind when the message is empty.
std::string failure_text(const std::exception& e);
std::string failure_text(std::exception_ptr e);

// True for the cancellation of a coroutine's wait (a task being stopped), which every
// handler lets pass instead of reporting it.
bool is_cancellation(const std::exception& e);
bool is_cancellation(std::exception_ptr e);

}  // namespace vornik::pilotdeck
