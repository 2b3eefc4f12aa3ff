#include "driver/report.hpp"

namespace vornik::pilotdeck {

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < MIN_MASKED_SECRET) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string reportable_text(std::string_view text, const std::vector<std::string>& secrets, std::size_t max_bytes) {
  return bounded_text(mask_secrets(std::string(text), secrets), max_bytes);
}

void report_error(renderer::StreamRenderer& renderer, CliErrorInfo info, bool debug,
                  const std::vector<std::string>& secrets) {
  info.hint = reportable_text(info.hint, secrets);
  if (info.detail) info.detail = reportable_text(*info.detail, secrets);
  renderer.render_invocation_error(info.summary, info.hint, info.detail, debug);
}

void report_failure(renderer::StreamRenderer& renderer, std::exception_ptr failure, bool connection_failure,
                    bool debug, const std::vector<std::string>& secrets) {
  report_error(renderer, classify_cli_error(failure, connection_failure), debug, secrets);
}

}  // namespace vornik::pilotdeck
