/*
 * Every error report passes through one masking step: a raw failure is first classified, then its
 * hint and any detail go through reportable_text before the renderer draws them.
 */
#include "driver/report.hpp"

#include <common/secret_mask.hpp>

namespace vornik::pilotdeck {

std::string reportable_text(std::string_view shown, const std::vector<std::string>& secrets, std::size_t max_bytes) {
  return bounded_text(text::mask_secrets(shown, secrets), max_bytes);
}

void report_error(renderer::StreamRenderer& renderer, CliErrorInfo info, bool debug,
                  const std::vector<std::string>& secrets) {
  info.hint = reportable_text(info.hint, secrets);
  // The summary is drawn as classified; only the hint and the optional detail are masked and
  // bounded.
  if (info.detail) info.detail = reportable_text(*info.detail, secrets);
  renderer.render_invocation_error(info.summary, info.hint, info.detail, debug);
}

void report_failure(renderer::StreamRenderer& renderer, std::exception_ptr failure, bool connection_failure,
                    bool debug, const std::vector<std::string>& secrets) {
  report_error(renderer, classify_cli_error(failure, connection_failure), debug, secrets);
}

}  // namespace vornik::pilotdeck
