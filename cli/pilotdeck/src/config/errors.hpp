// Start-up checks and the classification of failures into user-facing error reports.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Checks, in order: endpoint, identity (user id or token), token.
void validate_runtime_contract(const RuntimeDefaults& cfg);

bool looks_like_auth_error(std::string_view detail);
bool looks_like_network_error(std::string_view detail);

CliErrorInfo classify_cli_error(const std::exception& exc, bool during_connect = false);
// For a caught exception of any type (a non-standard one is classified by the text "unknown error").
CliErrorInfo classify_cli_error(std::exception_ptr exc, bool during_connect = false);

}  // namespace vornik::pilotdeck
